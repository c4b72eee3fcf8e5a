// The password windows opened for real under Xvfb and driven through their widgets and handlers
// while their nested loops run.

#include "ui/password_dialog.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/log.h"
#include "database/repository_fixture.h"
#include "database/settings_repository.h"
#include "security/password_lock.h"

// Fontconfig keeps its parsed configuration for the life of the process and never frees it; the
// leak checker of the sanitizer run would count that against every test that renders text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu::ui {
namespace {

void collect(GtkWidget* widget, const char* name, std::vector<GtkWidget*>& out) {
    if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) out.push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
        struct Ctx {
            const char* name;
            std::vector<GtkWidget*>* out;
        } ctx{name, &out};
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer p) {
                auto* c = static_cast<Ctx*>(p);
                collect(child, c->name, *c->out);
            },
            &ctx);
    }
}

std::vector<GtkWidget*> find_all(GtkWidget* root, const char* name) {
    std::vector<GtkWidget*> out;
    collect(root, name, out);
    return out;
}
GtkWidget* find(GtkWidget* root, const char* name, size_t index = 0) {
    auto all = find_all(root, name);
    return index < all.size() ? all[index] : nullptr;
}

void type(GtkWidget* entry, const char* text) { gtk_entry_set_text(GTK_ENTRY(entry), text); }
std::string text_of(GtkWidget* entry) { return gtk_entry_get_text(GTK_ENTRY(entry)); }
void click(GtkWidget* root, const char* name) { gtk_button_clicked(GTK_BUTTON(find(root, name))); }
std::string error_text(GtkWidget* root) {
    GtkWidget* label = find(root, "password_dialog_error");
    return gtk_widget_get_visible(label) ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

class PasswordDialogTest : public test::RepositoryTest {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    void SetUp() override {
        RepositoryTest::SetUp();
        settings_ = std::make_unique<database::SettingsRepository>(connection_);
        auto [tx, rx] = make_rebuild_channel();
        rebuild_tx_ = std::make_unique<RebuildSender>(std::move(tx));
        rebuild_rx_ = std::make_unique<RebuildReceiver>(std::move(rx));
        card_.status_label = g_object_ref_sink(gtk_label_new(""));
        card_.tray_switch = g_object_ref_sink(gtk_switch_new());
        card_.settings_switch = g_object_ref_sink(gtk_switch_new());
        card_.remove_button = g_object_ref_sink(gtk_button_new());
        card_.status_set = "Password set";
        card_.status_not_set = "No password";
        card_.failed_save = "Could not save the password";
        TRAY_UNLOCKED = false;
    }
    void TearDown() override {
        set_password_window_observer(nullptr);
        for (GtkWidget* w : {card_.status_label, card_.tray_switch, card_.settings_switch, card_.remove_button})
            g_object_unref(w);
        TRAY_UNLOCKED = false;
    }

    // Each password window, once shown, gets the next script; message boxes get theirs too.
    void drive(std::vector<std::function<void(GtkWidget*)>> scripts) {
        scripts_ = std::move(scripts);
        set_password_window_observer([this](GtkWidget* window) {
            ASSERT_LT(next_, scripts_.size()) << "an unexpected window opened";
            windows_seen_.push_back(gtk_widget_get_name(window));
            auto* job = new std::pair<PasswordDialogTest*, GtkWidget*>(this, window);
            g_idle_add(
                [](gpointer p) -> gboolean {
                    auto* j = static_cast<std::pair<PasswordDialogTest*, GtkWidget*>*>(p);
                    j->first->scripts_[j->first->next_++](j->second);
                    delete j;
                    return G_SOURCE_REMOVE;
                },
                job);
        });
    }
    std::string stored_hash() { return settings_->get(kTrayPasswordHashKey)->value_or(""); }
    bool rebuilt() { return take_all_rebuild_requests(*rebuild_rx_); }

    std::unique_ptr<database::SettingsRepository> settings_;
    std::unique_ptr<RebuildSender> rebuild_tx_;
    std::unique_ptr<RebuildReceiver> rebuild_rx_;
    PasswordCard card_;
    std::vector<std::function<void(GtkWidget*)>> scripts_;
    size_t next_ = 0;
    std::vector<std::string> windows_seen_;
    log::Capture log_;
};

TEST_F(PasswordDialogTest, UnlockPromptRefusesEmptyAndReturnsTheTextUntrimmed) {
    drive({[](GtkWidget* w) {
        EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(w)), nullptr);
        EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(w)));
        EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(w)));
        int width = 0;
        gtk_widget_get_size_request(w, &width, nullptr);
        EXPECT_EQ(width, 380);
        EXPECT_NE(g_object_get_data(G_OBJECT(w), "password_dialog_css_provider"), nullptr);
        GtkWidget* entry = find(w, "password_dialog_entry");
        EXPECT_TRUE(gtk_widget_is_focus(entry));
        EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry)));
        EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(entry)), "Enter password…");
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(find(w, "password_dialog_chrome_title"))), "Unlock the tray");
        EXPECT_EQ(error_text(w), "");
        click(w, "password_dialog_ok_btn");
        EXPECT_EQ(error_text(w), "Password cannot be empty.");
        EXPECT_TRUE(gtk_widget_get_visible(w));  // still open
        gtk_test_widget_send_key(entry, GDK_KEY_Escape, GdkModifierType(0));
        EXPECT_TRUE(gtk_widget_get_visible(w));  // Escape does not close it
        type(entry, " pass word ");
        g_signal_emit_by_name(entry, "activate");  // Enter
    }});
    auto typed = prompt_password("Unlock the tray");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->text, " pass word ");
    EXPECT_EQ(next_, 1u);
}

TEST_F(PasswordDialogTest, CancelCloseButtonAndWindowCloseAllCancel) {
    drive({[](GtkWidget* w) { click(w, "password_dialog_cancel_btn"); },
           [](GtkWidget* w) { click(w, "password_dialog_chrome_close"); },
           [](GtkWidget* w) { gtk_window_close(GTK_WINDOW(w)); }});  // what Alt+F4 does
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(prompt_password("t"), nullptr) << i;
    }
    EXPECT_EQ(next_, 3u);
}

TEST_F(PasswordDialogTest, SetPasswordMismatchEmptiesAndFocusesTheConfirmEntry) {
    drive({[](GtkWidget* w) {
        int width = 0;
        gtk_widget_get_size_request(w, &width, nullptr);
        EXPECT_EQ(width, 400);
        ASSERT_EQ(find_all(w, "password_dialog_entry").size(), 2u);  // no password yet: no current field
        GtkWidget* first = find(w, "password_dialog_entry", 0);
        GtkWidget* confirm = find(w, "password_dialog_entry", 1);
        EXPECT_TRUE(gtk_widget_is_focus(first));
        g_signal_emit_by_name(first, "activate");  // Enter in the first entry does nothing
        EXPECT_EQ(error_text(w), "");
        click(w, "password_dialog_ok_btn");
        EXPECT_EQ(error_text(w), "Password cannot be empty.");
        type(first, "abc");
        type(confirm, "abd");
        click(w, "password_dialog_ok_btn");
        EXPECT_EQ(error_text(w), "Passwords do not match.");
        EXPECT_EQ(text_of(confirm), "");
        EXPECT_TRUE(gtk_widget_is_focus(confirm));
        EXPECT_EQ(text_of(first), "abc");
        type(confirm, "abc");
        g_signal_emit_by_name(confirm, "activate");
    }});
    gtk_widget_set_sensitive(card_.remove_button, FALSE);
    show_set_password_dialog(*settings_, card_, *rebuild_tx_);
    EXPECT_TRUE(verify_password("abc", stored_hash()));
    EXPECT_TRUE(stored_hash().starts_with("$argon2id$"));
    EXPECT_EQ(log_.count(log::Level::info, "Tray password set"), 1u);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(card_.status_label)), "Password set");
    EXPECT_TRUE(gtk_widget_get_sensitive(card_.remove_button));
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(card_.tray_switch)));  // no protection switched on
    EXPECT_TRUE(rebuilt());
    EXPECT_FALSE(log_.contains(stored_hash()));
}

TEST_F(PasswordDialogTest, ChangingThePasswordAsksForTheCurrentOne) {
    ASSERT_TRUE(set_tray_password(*settings_, "old", ""));
    const std::string before = stored_hash();
    drive({[](GtkWidget* w) { click(w, "password_dialog_cancel_btn"); },
           [](GtkWidget* w) {
               ASSERT_EQ(find_all(w, "password_dialog_entry").size(), 3u);
               GtkWidget* current = find(w, "password_dialog_entry", 0);
               EXPECT_TRUE(gtk_widget_is_focus(current));
               type(current, "wrong");
               type(find(w, "password_dialog_entry", 1), "new");
               type(find(w, "password_dialog_entry", 2), "new");
               click(w, "password_dialog_ok_btn");
               EXPECT_EQ(error_text(w), "Current password is incorrect.");
               EXPECT_EQ(text_of(current), "");
               type(current, "old");
               click(w, "password_dialog_ok_btn");
           }});
    show_set_password_dialog(*settings_, card_, *rebuild_tx_);  // cancelled
    EXPECT_EQ(stored_hash(), before);
    EXPECT_FALSE(rebuilt());
    show_set_password_dialog(*settings_, card_, *rebuild_tx_);
    EXPECT_TRUE(verify_password("new", stored_hash()));
}

TEST_F(PasswordDialogTest, AFailedSaveShowsTheErrorBoxAndChangesNothing) {
    exec("CREATE TRIGGER no_writes BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'disk is read-only'); END;");
    drive({[](GtkWidget* w) {
               type(find(w, "password_dialog_entry", 0), "abc");
               type(find(w, "password_dialog_entry", 1), "abc");
               click(w, "password_dialog_ok_btn");
           },
           [](GtkWidget* box) {
               EXPECT_TRUE(GTK_IS_MESSAGE_DIALOG(box));
               gchar* text = nullptr;
               g_object_get(box, "text", &text, nullptr);
               EXPECT_STREQ(text, "Could not save the password");
               g_free(text);
               gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
           }});
    show_set_password_dialog(*settings_, card_, *rebuild_tx_);
    EXPECT_EQ(next_, 2u);
    EXPECT_EQ(log_.count_containing(log::Level::warn, "Failed to save tray password: "), 1u);
    EXPECT_EQ(stored_hash(), "");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(card_.status_label)), "");
    EXPECT_FALSE(rebuilt());
}

TEST_F(PasswordDialogTest, RemovingThePasswordAsksForItThenTurnsEverythingOff) {
    ASSERT_TRUE(set_tray_password(*settings_, "pw", ""));
    ASSERT_TRUE(settings_->set(kTrayPasswordEnabledKey, "true"));
    gtk_switch_set_active(GTK_SWITCH(card_.tray_switch), TRUE);
    TRAY_UNLOCKED = true;
    drive({[](GtkWidget* w) { click(w, "password_dialog_cancel_btn"); },
           [](GtkWidget* w) {
               type(find(w, "password_dialog_entry"), "pw");
               click(w, "password_dialog_ok_btn");
           }});
    clear_tray_password(*settings_, card_, *rebuild_tx_);  // cancelled: nothing changes
    EXPECT_TRUE(verify_password("pw", stored_hash()));
    EXPECT_TRUE(TRAY_UNLOCKED);
    clear_tray_password(*settings_, card_, *rebuild_tx_);
    EXPECT_EQ(stored_hash(), "");
    EXPECT_EQ(settings_->get(kTrayPasswordEnabledKey)->value_or(""), "false");
    EXPECT_EQ(settings_->get(kSettingsPasswordEnabledKey)->value_or(""), "false");
    EXPECT_FALSE(TRAY_UNLOCKED);
    EXPECT_EQ(log_.count(log::Level::info, "Tray password removed"), 1u);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(card_.status_label)), "No password");
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(card_.tray_switch)));
    EXPECT_FALSE(gtk_widget_get_sensitive(card_.tray_switch));
    EXPECT_FALSE(gtk_widget_get_sensitive(card_.remove_button));
    EXPECT_TRUE(rebuilt());
}

}  // namespace
}  // namespace moxu::ui
