#pragma once

// The setup wizard: an undecorated modal window, run in a nested main loop, that takes the user
// through the interface language, the licence agreement, a welcome, the OCR language data, the
// desktop entries, a short tutorial and the phone app.

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "ocr/ocr_language_service.h"
#include "ui/wizard/wizard_download.h"

namespace moxu::ui::wizard {

inline constexpr uint32_t kStepCount = 7;

// Who opened the wizard. On the first run, closing it before the licence is accepted ends the
// program; opened again from the settings it just returns.
enum class WizardLaunch { first_run, from_settings };

struct WizardOptions {
    WizardLaunch launch = WizardLaunch::first_run;
    // Ends the process; default: flushes the output and leaves at once with that code.
    std::function<void(int code)> exit_process;
    // The running program, for the desktop entries; default: /proc/self/exe.
    std::function<std::optional<std::filesystem::path>()> executable;
    // Starts the download thread; default: a detached std::thread.
    ThreadStarter start_thread;
    // Opens a web address; default: the desktop's handler for it.
    std::function<void(const std::string& uri)> open_uri;
    // Where "wizard-welcome.gif" and "wizard-android.gif" are looked for; default: "assets"
    // beside the program.
    std::optional<std::filesystem::path> assets_folder;
    // Unix seconds for the licence marker; default: the system clock.
    std::function<int64_t()> unix_now;
};

class InitialWizard {
public:
    // Builds the window (not yet shown). Reads the stored `language` and switches `texts` to it.
    static std::shared_ptr<InitialWizard> create(std::shared_ptr<database::SettingsRepository> settings,
                                                 std::shared_ptr<OCRLanguageService> ocr_languages,
                                                 std::shared_ptr<LocalizationManager> texts,
                                                 WizardOptions options = {});
    ~InitialWizard();
    InitialWizard(const InitialWizard&) = delete;
    InitialWizard& operator=(const InitialWizard&) = delete;

    GtkWidget* window() const;
    // Shows the window and runs the nested loop until Finish or a close; then hides the window
    // and lets GTK handle what is pending.
    void run();
    bool running() const;

    struct State;

private:
    explicit InitialWizard(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The wizard, modal on the main thread (GTK must be up); returns when it is finished or closed.
void run_initial_wizard(std::shared_ptr<database::SettingsRepository> settings,
                        std::shared_ptr<OCRLanguageService> ocr_languages, std::shared_ptr<LocalizationManager> texts,
                        WizardOptions options = {});

// The entry the settings window's "run the setup wizard again" calls: the same wizard, whose
// close never ends the program.
void run_setup_wizard(std::shared_ptr<database::SettingsRepository> settings,
                      std::shared_ptr<OCRLanguageService> ocr_languages, std::shared_ptr<LocalizationManager> texts);

// The first-run gate's wizard (what the persistence start-up takes as its wizard).
using FirstRunWizard = std::function<void(std::shared_ptr<database::SettingsRepository>,
                                          std::shared_ptr<OCRLanguageService>, std::shared_ptr<LocalizationManager>)>;
FirstRunWizard first_run_wizard(WizardOptions options = {});

}  // namespace moxu::ui::wizard
