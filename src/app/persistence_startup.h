#pragma once

// The synchronous start-up of everything stored: the encrypted database and its repositories,
// the usage counters, the first-run gate (licence and setup wizard, or the check for OCR
// language data), the settings, the first-install seeding, the start-at-login state and the
// localization and theme objects.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "database/captures_repository.h"
#include "database/clipboard_repo.h"
#include "database/database_service.h"
#include "database/devices_repository.h"
#include "database/ocr_history_repo.h"
#include "database/ocr_language_repo.h"
#include "database/settings_repository.h"
#include "database/user_settings.h"
#include "localization/localization_manager.h"
#include "ocr/ocr_language_service.h"
#include "themes/themes.h"

namespace moxu::app {

// The repository handles over the one database connection.
struct Repositories {
    std::shared_ptr<database::ClipboardRepository> clipboard;
    std::shared_ptr<database::CapturesRepository> captures;
    // The captures repository again, for the code that stores captures.
    std::shared_ptr<database::CapturesRepository> capture_store;
    std::shared_ptr<database::SettingsRepository> settings;
    std::shared_ptr<database::DevicesRepository> devices;
    std::shared_ptr<database::OcrRepository> ocr_history;
    std::shared_ptr<database::OcrLanguageRepo> ocr_languages;
};

struct PersistenceContext {
    UserSettings settings;
    Repositories repositories;
    // The presentation's part: texts, theme and the clipboard window's item limit.
    std::shared_ptr<LocalizationManager> localization;
    std::shared_ptr<ThemeManager> theme_manager;
    uint64_t clipboard_window_max_items = 30;
};

// What the start-up reaches in other modules. Empty members fall back to what this build has.
struct PersistenceHooks {
    // Where the database lives; default: the user's data folder.
    std::optional<database::DatabaseOptions> database;
    // Whether GTK came up; default: asks GTK.
    std::function<bool()> gtk_available;
    // The setup wizard, modal on this thread; it may store settings and writes the licence
    // marker when the user accepts. Empty: this build has no wizard.
    std::function<void(std::shared_ptr<database::SettingsRepository>, std::shared_ptr<OCRLanguageService>,
                       std::shared_ptr<LocalizationManager>)>
        run_initial_wizard;
    // The OCR language window, not modal. Empty: this build has none.
    std::function<Status(std::shared_ptr<OCRLanguageService>, std::shared_ptr<LocalizationManager>)>
        open_ocr_language_window;
    // The OCR language service the gate makes; default OCRLanguageService::create().
    std::function<Result<std::shared_ptr<OCRLanguageService>>()> make_ocr_language_service;
    // A desktop notification; default show_notification.
    std::function<void(const std::string& title, const std::string& body)> notify;
    // The running program, for the "Open with" repair; default /proc/self/exe.
    std::function<std::optional<std::filesystem::path>()> executable;
    // Unix seconds now; default the system clock.
    std::function<int64_t()> unix_now;
};

Result<PersistenceContext> run_persistence_startup(const PersistenceHooks& hooks = {});

// The error of a first run that cannot show the licence agreement.
inline constexpr const char* kWizardNeedsGtk =
    "The setup wizard needs a graphical session: the licence agreement must be accepted first";

// True when `folder` holds an entry whose name ends in ".traineddata" (letter case counts).
bool has_traineddata_file(const std::filesystem::path& folder);

}  // namespace moxu::app
