#include <gtest/gtest.h>

#include <chrono>

#include "app/persistence_startup.h"
#include "core/log.h"
#include "eula/eula.h"
#include "support/gtk_test.h"
#include "support/https_server/https_file_server.h"
#include "support/temp_home.h"
#include "ui/main_loop.h"
#include "ui/wizard/initial_wizard.h"
#include "ui/wizard/wizard_fixture.h"

// Fontconfig keeps its font cache for the life of the process on purpose; the sanitizer run's
// leak check would count it against every test that renders text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu::test {
namespace {
namespace fs = std::filesystem;

GtkWidget* shown_wizard() { return shown_toplevel("wizard_window"); }

void click(GtkWidget* root, std::string_view name) {
    GtkWidget* button = ui::find_widget(root, name);
    if (button && gtk_widget_is_sensitive(button) && gtk_widget_get_visible(button))
        gtk_button_clicked(GTK_BUTTON(button));
}

void set_check(GtkWidget* root, std::string_view name) {
    if (GtkWidget* check = ui::find_widget(root, name)) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), TRUE);
}

TEST(WizardFirstRun, ChoicesSurviveTheFirstInstallAndTheSecondStartShowsNoWizard) {
    ASSERT_TRUE(gtk_ready());
    TempHome home;
    home.env().unset("DBUS_SESSION_BUS_ADDRESS");  // the key protector keeps its key in a file
    const std::string& eng = debian_traineddata("eng");
    HttpsFileServer server;
    server.serve_file("/files/eng.traineddata", eng);
    server.serve_file("/files/por.traineddata", eng);

    ui::wizard::WizardOptions options;
    std::vector<int> exits;
    options.exit_process = [&](int code) { exits.push_back(code); };
    options.executable = [&] { return std::optional(home.path() / "bin" / "moxu-notes-tray"); };
    options.open_uri = [](const std::string&) {};
    const auto real_wizard = ui::wizard::first_run_wizard(options);
    int wizard_runs = 0;

    app::PersistenceHooks hooks;
    hooks.gtk_available = [] { return true; };
    hooks.notify = [](const std::string&, const std::string&) {};
    hooks.open_ocr_language_window = [](auto, auto) { return ok(); };
    hooks.make_ocr_language_service = [&] {
        OCRLanguageService::Options o;
        o.base_url = server.base_url();
        o.http = server.client_options();
        return OCRLanguageService::create(o);
    };
    hooks.run_initial_wizard = [&](auto settings, auto ocr, auto texts) {
        ++wizard_runs;
        real_wizard(std::move(settings), std::move(ocr), std::move(texts));
    };

    // The user: Portuguese, accepts, downloads English and Portuguese OCR data, goes on to Finish.
    int stage = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    ui::every(30, [&] {
        GtkWidget* wizard = shown_wizard();
        if (!wizard) return stage < 2;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the wizard did not get through in time";
            gtk_button_clicked(GTK_BUTTON(ui::find_widget(wizard, "wizard_finish_button")));
            return false;
        }
        if (stage == 0) {
            set_check(wizard, "wizard_language_pt");
            click(wizard, "wizard_next_button");
            set_check(wizard, "wizard_licence_check");
            click(wizard, "wizard_next_button");
            click(wizard, "wizard_next_button");
            set_check(wizard, "wizard_ocr_por");
            click(wizard, "wizard_ocr_download");
            stage = 1;
            return true;
        }
        const char* bar = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(ui::find_widget(wizard, "wizard_download_bar")));
        if (!bar || std::string_view(bar) != "Complete") return true;
        for (int i = 0; i < 3; ++i) click(wizard, "wizard_next_button");
        click(wizard, "wizard_finish_button");
        stage = 2;
        return false;
    });

    log::Capture logs;
    {
        auto context = app::run_persistence_startup(hooks);
        ASSERT_TRUE(context) << context.error().render();
        EXPECT_EQ(wizard_runs, 1);
        EXPECT_EQ(stage, 2);
        EXPECT_TRUE(exits.empty());
        EXPECT_EQ(logs.count(log::Level::info, "Wizard: finish"), 1u);
        EXPECT_TRUE(is_eula_accepted());
        auto& settings = *context->repositories.settings;
        EXPECT_EQ(settings.get("language").value_or(std::nullopt), "pt");
        EXPECT_EQ(settings.get("ocr_default_language").value_or(std::nullopt), "eng");
        EXPECT_EQ(settings.get("ocr_secondary_language").value_or(std::nullopt), "por");
        EXPECT_EQ(settings.get("wizard_completed").value_or(std::nullopt), "true");
        EXPECT_TRUE(settings.get("install_defaults_seeded").value_or(std::nullopt)) << "the seeding ran after the wizard";
        EXPECT_EQ(context->settings.language, Language::Portuguese);
        EXPECT_EQ(context->settings.ocr_default_language, "eng");
        EXPECT_TRUE(context->settings.start_with_windows) << "the wizard's start-at-login entry is followed";
    }

    logs.clear();
    auto second = app::run_persistence_startup(hooks);
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_EQ(wizard_runs, 1) << "a second start opens no wizard";
    EXPECT_FALSE(logs.contains("Showing initial wizard"));
    EXPECT_EQ(second->repositories.settings->get("ocr_secondary_language").value_or(std::nullopt), "por");
    EXPECT_EQ(second->settings.language, Language::Portuguese);
}

}  // namespace
}  // namespace moxu::test
