#pragma once

// Opens the real settings window under the test X server over a real database in a temporary
// home, and answers the modal windows it opens (message boxes, file choosers, password dialogs)
// through their own widgets while their nested loops run.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clipboard/clipboard_controller.h"
#include "clipboard/ui/clipboard_window.h"
#include "core/log.h"
#include "core/runtime.h"
#include "database/clipboard_repo.h"
#include "database/repository_fixture.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "support/gtk_test.h"
#include "themes/themes.h"
#include "ui/settings/settings_internal.h"
#include "ui/settings/settings_window.h"

namespace moxu::test {

// A message box, chooser or password window that showed up, and what it said.
struct SeenModal {
    std::string kind;  // "message", "chooser", "password"
    std::string title;
    std::string text;
    std::string secondary;
};

class Modals {
public:
    using Script = std::function<bool(GtkWidget*)>;  // true once done with the window

    Modals() { source_ = g_timeout_add(15, &Modals::tick, this); }
    ~Modals() { g_source_remove(source_); }
    Modals(const Modals&) = delete;
    Modals& operator=(const Modals&) = delete;

    void then(Script script) { scripts_.push_back(std::move(script)); }
    bool all_answered() const { return next_ == scripts_.size(); }
    const std::vector<SeenModal>& seen() const { return seen_; }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& s : seen_)
            if (s.kind == "message") out.push_back(s.text);
        return out;
    }

    // A message box: note its text and press its button (OK, or Yes/No for questions).
    Script press(int response = GTK_RESPONSE_OK) {
        return [this, response](GtkWidget* w) {
            if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
            gchar* text = nullptr;
            gchar* secondary = nullptr;
            g_object_get(w, "text", &text, "secondary-text", &secondary, nullptr);
            const char* title = gtk_window_get_title(GTK_WINDOW(w));
            seen_.push_back({"message", title ? title : "", text ? text : "", secondary ? secondary : ""});
            g_free(text);
            g_free(secondary);
            gtk_dialog_response(GTK_DIALOG(w), response);
            return true;
        };
    }
    Script ok() { return press(GTK_RESPONSE_OK); }
    // A save chooser: the file name typed into the folder.
    Script save_as(std::filesystem::path path, std::string* suggested = nullptr) {
        return [this, path, suggested](GtkWidget* w) {
            if (!GTK_IS_FILE_CHOOSER(w)) return false;
            auto* chooser = GTK_FILE_CHOOSER(w);
            if (!g_object_get_data(G_OBJECT(w), "save_as_started")) {
                g_object_set_data(G_OBJECT(w), "save_as_started", GINT_TO_POINTER(1));
                seen_.push_back({"chooser", gtk_window_get_title(GTK_WINDOW(w)), ""});
                if (suggested) {
                    gchar* name = gtk_file_chooser_get_current_name(chooser);
                    *suggested = name ? name : "";
                    g_free(name);
                }
                gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
                return false;
            }
            // The chooser reads its folder in the background; it checks the name against it.
            gchar* folder = gtk_file_chooser_get_current_folder(chooser);
            const bool ready = folder && path.parent_path() == folder;
            g_free(folder);
            if (!ready) return false;
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
            gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT)));
            return true;
        };
    }
    // An open chooser: the file selected once its folder has been read.
    Script open(std::filesystem::path path) {
        return [this, path](GtkWidget* w) {
            if (!GTK_IS_FILE_CHOOSER(w)) return false;
            gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w));
            const bool selected = chosen && path == chosen;
            g_free(chosen);
            if (!selected) {
                gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(w), path.c_str());
                return false;
            }
            seen_.push_back({"chooser", gtk_window_get_title(GTK_WINDOW(w)), ""});
            gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT)));
            return true;
        };
    }
    Script cancel_chooser() {
        return [](GtkWidget* w) {
            if (!GTK_IS_FILE_CHOOSER(w)) return false;
            gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
            return true;
        };
    }
    // A password window: the texts typed into its entries in order, then OK (or `finish`).
    Script password(std::vector<std::string> typed, std::function<void(GtkWidget*)> finish = nullptr) {
        return [this, typed, finish](GtkWidget* w) {
            if (g_strcmp0(gtk_widget_get_name(w), "password_dialog_window") != 0) return false;
            GtkWidget* title = find(w, "password_dialog_chrome_title");
            seen_.push_back({"password", title ? gtk_label_get_text(GTK_LABEL(title)) : "", ""});
            std::vector<GtkWidget*> entries;
            std::function<void(GtkWidget*)> walk = [&](GtkWidget* x) {
                if (GTK_IS_ENTRY(x)) entries.push_back(x);
                if (GTK_IS_CONTAINER(x))
                    gtk_container_forall(
                        GTK_CONTAINER(x),
                        [](GtkWidget* c, gpointer f) { (*static_cast<std::function<void(GtkWidget*)>*>(f))(c); }, &walk);
            };
            walk(w);
            for (size_t i = 0; i < typed.size() && i < entries.size(); ++i)
                gtk_entry_set_text(GTK_ENTRY(entries[i]), typed[i].c_str());
            if (finish) finish(w);
            else gtk_button_clicked(GTK_BUTTON(find(w, "password_dialog_ok_btn")));
            return true;
        };
    }

private:
    static gboolean tick(gpointer data) {
        auto* self = static_cast<Modals*>(data);
        if (self->next_ >= self->scripts_.size()) return G_SOURCE_CONTINUE;
        GList* windows = gtk_window_list_toplevels();
        for (GList* it = windows; it && self->next_ < self->scripts_.size(); it = it->next) {
            GtkWidget* w = GTK_WIDGET(it->data);
            const bool candidate = GTK_IS_DIALOG(w) || g_strcmp0(gtk_widget_get_name(w), "password_dialog_window") == 0;
            if (!candidate || !gtk_widget_get_mapped(w) || g_object_get_data(G_OBJECT(w), "modal_answered")) continue;
            if (self->scripts_[self->next_](w)) {
                g_object_set_data(G_OBJECT(w), "modal_answered", GINT_TO_POINTER(1));
                ++self->next_;
            }
            break;
        }
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
    }

    guint source_ = 0;
    std::vector<Script> scripts_;
    size_t next_ = 0;
    std::vector<SeenModal> seen_;
};

class SettingsWindowTest : public RepositoryTest {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_ready()) << "no display";
        // The choosers would note their files in a recent-files list of a home that is gone by then.
        g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
    }

    void SetUp() override {
        RepositoryTest::SetUp();
        env_.set("XDG_CONFIG_HOME", home_.config_home().string());
        env_.set("XDG_DATA_HOME", home_.data_home().string());
        settings_ = std::make_shared<database::SettingsRepository>(connection_);
        clipboard_ = std::make_shared<database::ClipboardRepository>(connection_);
        localization_ = *LocalizationManager::create(Language::English);
        ctx_.settings = settings_;
        ctx_.clipboard = clipboard_;
        ctx_.localization = localization_;
        ctx_.themes = ThemeManager::create(ThemePreference::Light);
        ctx_.executable = std::filesystem::path("/opt/moxu notes/moxu-notes-tray");
        ctx_.set_printscreen_takeover = [this](bool on) { printscreen_ = on; };
    }

    void TearDown() override {
        if (GtkWidget* w = ui::settings::settings_window_widget()) gtk_widget_destroy(w);
        pump();
    }

    GtkWidget* open() {
        auto opened = ui::settings::open_settings_window(ctx_);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().render());
        pump();
        return ui::settings::settings_window_widget();
    }
    GtkWidget* widget(const char* name) {
        GtkWidget* w = find(ui::settings::settings_window_widget(), name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    bool active(const char* name) { return ui::settings::check_active(widget(name)); }
    void set_active(const char* name, bool on) {
        GtkWidget* w = widget(name);
        if (GTK_IS_SWITCH(w)) gtk_switch_set_active(GTK_SWITCH(w), on);
        else gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), on);
    }
    double spin(const char* name) { return gtk_spin_button_get_value(GTK_SPIN_BUTTON(widget(name))); }
    void set_spin(const char* name, double v) { gtk_spin_button_set_value(GTK_SPIN_BUTTON(widget(name)), v); }
    int combo(const char* name) { return gtk_combo_box_get_active(GTK_COMBO_BOX(widget(name))); }
    void set_combo(const char* name, int i) { gtk_combo_box_set_active(GTK_COMBO_BOX(widget(name)), i); }
    void click(const char* name) { gtk_button_clicked(GTK_BUTTON(widget(name))); }
    UserSettings stored() {
        auto s = settings_->load_user_settings();
        EXPECT_TRUE(s);
        return s ? *s : UserSettings{};
    }
    std::optional<std::string> key(std::string_view k) {
        auto v = settings_->get(k);
        return v ? *v : std::nullopt;
    }
    // Every insert or update of a settings row now fails.
    void break_settings_store() {
        exec("CREATE TRIGGER no_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"
             "CREATE TRIGGER no_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    }
    // Runs until the scripted windows are answered and `done` holds.
    void settle(Modals& modals, const std::function<bool()>& done = [] { return true; }) {
        EXPECT_TRUE(pump_until([&] { return modals.all_answered() && done(); }, std::chrono::seconds(60)));
    }

    std::shared_ptr<database::SettingsRepository> settings_;
    std::shared_ptr<database::ClipboardRepository> clipboard_;
    std::shared_ptr<LocalizationManager> localization_;
    ui::settings::SettingsWindowContext ctx_;
    bool printscreen_ = false;
    log::Capture log_;
    // As in the program: exports and imports run on its blocking pool.
    Runtime runtime_{1, 2};
};

}  // namespace moxu::test
