// The desktop's way of asking, opened for real under Xvfb: the quit question and the localized
// unlock prompts.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>

#include "app/command_contracts.h"
#include "localization/localization_manager.h"
#include "support/gtk_test.h"
#include "ui/password_dialog.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu::app {
namespace {

// Runs `act` on the first toplevel window named `name` once it is shown.
void when_shown(const char* name, std::function<void(GtkWidget*)> act) {
    struct Job {
        std::string name;
        std::function<void(GtkWidget*)> act;
    };
    g_timeout_add(
        10,
        [](gpointer p) -> gboolean {
            auto* job = static_cast<Job*>(p);
            GtkWidget* found = test::shown_toplevel(job->name);
            if (!found) return G_SOURCE_CONTINUE;
            job->act(found);
            delete job;
            return G_SOURCE_REMOVE;
        },
        new Job{name, std::move(act)});
}

class DesktopInteractionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
    void SetUp() override {
        auto l = LocalizationManager::create(Language::English);
        ASSERT_TRUE(l);
        localization_ = *l;
        interaction_ = desktop_user_interaction(localization_, [] { return std::optional<std::filesystem::path>(); });
    }
    std::shared_ptr<LocalizationManager> localization_;
    std::unique_ptr<UserInteraction> interaction_;
};

TEST_F(DesktopInteractionTest, QuitQuestionGivesTheAnswer) {
    for (auto [response, expected] : {std::pair{GTK_RESPONSE_YES, true}, std::pair{GTK_RESPONSE_NO, false},
                                      std::pair{GTK_RESPONSE_DELETE_EVENT, false}}) {
        when_shown("confirm_dialog", [response = response](GtkWidget* box) {
            gchar* text = nullptr;
            g_object_get(box, "text", &text, nullptr);
            EXPECT_STREQ(text, "Exit Moxu Notes Tray?");
            g_free(text);
            EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Exit Application");
            gtk_dialog_response(GTK_DIALOG(box), response);
        });
        EXPECT_EQ(interaction_->ask_yes_no(localization_->t("messages.confirm_exit_app"),
                                           localization_->t("messages.confirm_exit_title")),
                  expected);
    }
}

TEST_F(DesktopInteractionTest, UnlockPromptsCarryTheirLocalizedTitles) {
    std::string title;
    ui::set_password_window_observer([&title](GtkWidget* window) {
        std::function<void(GtkWidget*)> find_title = [&](GtkWidget* w) {
            if (g_strcmp0(gtk_widget_get_name(w), "password_dialog_chrome_title") == 0)
                title = gtk_label_get_text(GTK_LABEL(w));
            if (GTK_IS_CONTAINER(w)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(w));
                for (GList* c = children; c; c = c->next) find_title(GTK_WIDGET(c->data));
                g_list_free(children);
            }
        };
        find_title(window);
        g_idle_add([](gpointer w) -> gboolean {
            gtk_window_close(GTK_WINDOW(w));
            return G_SOURCE_REMOVE;
        }, window);
    });
    EXPECT_EQ(interaction_->prompt_unlock_clipboard(), nullptr);
    EXPECT_EQ(title, localization_->t("security.unlock_clipboard"));
    EXPECT_EQ(interaction_->prompt_unlock_settings(), nullptr);
    EXPECT_EQ(title, localization_->t("security.unlock_settings"));
    ui::set_password_window_observer(nullptr);
}

}  // namespace
}  // namespace moxu::app
