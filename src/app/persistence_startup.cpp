#include "app/persistence_startup.h"

#include <system_error>
#include <utility>

#include "app/startup_platform_init.h"
#include "core/log.h"
#include "core/time_util.h"
#include "eula/eula.h"
#include "ocr/ocr_service.h"
#include "platform/data_protection.h"
#include "platform/desktop_integration.h"
#include "platform/notifications.h"
#include "telemetry/usage_counters.h"

namespace moxu::app {
namespace fs = std::filesystem;

namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

Result<std::shared_ptr<OCRLanguageService>> make_language_service(const PersistenceHooks& hooks,
                                                                  const Repositories& repositories) {
    auto service = hooks.make_ocr_language_service ? hooks.make_ocr_language_service() : OCRLanguageService::create();
    if (!service) return std::move(service).error();
    (*service)->set_repository(repositories.ocr_languages);
    return service;
}

Status run_wizard(const PersistenceHooks& hooks, const Repositories& repositories, bool first_run, bool needs_eula,
                  bool gtk_up) {
    LOG_INFO("Showing initial wizard (first_run={}, needs_eula={})", bool_text(first_run), bool_text(needs_eula));
    // Without GTK the licence cannot be shown, and nothing may run before it is accepted.
    if (!gtk_up) return Error(kWizardNeedsGtk);
    MOXU_TRY_ASSIGN(auto language_service, make_language_service(hooks, repositories));
    MOXU_TRY_ASSIGN(auto texts, LocalizationManager::create(Language::English));
    if (hooks.run_initial_wizard) {
        hooks.run_initial_wizard(repositories.settings, std::move(language_service), std::move(texts));
    } else {
        LOG_WARN("Setup wizard not available in this build");
    }
    LOG_INFO("Initial wizard completed");
    (void)repositories.settings->set("wizard_completed", "true");
    return ok();
}

void check_ocr_data(const PersistenceHooks& hooks, const Repositories& repositories) {
    if (has_traineddata_file(default_tessdata_path())) return;
    LOG_INFO("⚠️  No OCR language models found on disk — opening language download window");
    auto language_service = make_language_service(hooks, repositories);
    if (!language_service) {
        LOG_WARN("Could not create OCRLanguageService for prompt: {}", language_service.error().message());
        return;
    }
    auto texts = LocalizationManager::create(Language::English);
    if (!texts) {
        LOG_WARN("Could not create LocalizationManager: {}", texts.error().message());
        return;
    }
    Status shown = hooks.open_ocr_language_window
                       ? hooks.open_ocr_language_window(std::move(*language_service), std::move(*texts))
                       : Status(Error("OCR language window not available in this build"));
    if (!shown) LOG_WARN("Failed to show OCR language manager: {}", shown.error().message());
}

// Only keys without a row are written, so choices the setup wizard stored just before stay.
void seed_defaults(const Repositories& repositories, int64_t now) {
    auto& settings = *repositories.settings;
    auto seeded = settings.get("install_defaults_seeded");
    if (seeded && *seeded) return;
    LOG_INFO("🆕 Fresh install detected — seeding factory defaults into settings DB");
    Status written = ok();
    for (const auto& [key, value] : to_stored(UserSettings::defaults()).values) {
        auto existing = settings.get(key);
        if (!existing) {
            written = std::move(existing).error();
            break;
        }
        if (*existing) continue;
        if (written = settings.set(key, value); !written) break;
    }
    if (!written) {
        LOG_WARN("⚠️  Failed to seed default settings: {}", written.error().message());
    } else {
        LOG_INFO("✅ Default settings written to DB");
    }
    (void)settings.remove("security.tray_password_hash");
    (void)settings.remove("security.tray_password_enabled");
    (void)settings.set("install_defaults_seeded", std::to_string(now < 0 ? 0 : now));
    LOG_INFO("✅ Fresh install seeding complete");
}

// The session's autostart entry decides; the setting follows it.
void sync_autostart(UserSettings& settings, const Repositories& repositories) {
    LOG_DEBUG("🔍 Checking auto-launch status...");
    auto enabled = platform::is_start_with_login_enabled();
    if (!enabled) {
        LOG_WARN("Failed to check autostart status: {}", enabled.error().message());
        return;
    }
    if (*enabled) {
        LOG_DEBUG("✅ Auto-launch enabled: {}", platform::start_with_login_entry_path().value_or(fs::path()).string());
    } else {
        LOG_DEBUG("❌ Auto-launch disabled");
    }
    if (settings.start_with_windows == *enabled) {
        LOG_INFO("Autostart setting already in sync: {}", bool_text(*enabled));
        return;
    }
    LOG_INFO("Syncing autostart setting: {} -> {}", bool_text(settings.start_with_windows), bool_text(*enabled));
    settings.start_with_windows = *enabled;
    if (auto saved = repositories.settings->save_user_settings(settings); !saved) {
        LOG_WARN("Failed to save synced autostart setting: {}", saved.error().message());
    } else {
        LOG_INFO("Autostart setting synced with installer");
    }
}

// Re-points an existing "Open with" entry at this program (it may have moved since).
void repair_open_with(const PersistenceHooks& hooks) {
    if (!platform::is_open_with_registered()) return;
    auto exe = hooks.executable ? hooks.executable() : current_executable_path();
    if (!exe) return;
    const std::string path = exe->string();
    if (path.find("/debug/") != std::string::npos || path.find("\\debug\\") != std::string::npos) return;
    if (auto registered = platform::register_open_with(*exe); !registered) {
        LOG_WARN("Failed to re-register 'Open With' on startup: {}", registered.error().message());
    } else {
        LOG_INFO("✅ 'Open With' re-registered → {}", path);
    }
}

void notify_database_backup(const PersistenceHooks& hooks, const fs::path& backup) {
    const std::string title = "Moxu Notes Tray";
    const std::string body = "Your database could not be opened with the current key, so a new one was started. "
                             "The old database was kept as " + backup.string();
    if (hooks.notify) {
        hooks.notify(title, body);
    } else if (auto shown = show_notification(title, body); !shown) {
        LOG_WARN("{}", shown.error().render());
    }
}

// The start cannot go on without the key, and nothing else is on the screen yet to say why.
void notify_locked_keyring(const PersistenceHooks& hooks, const Error& error) {
    const Error* cause = &error;
    while (cause && !cause->message().starts_with(platform::kKeyringLocked)) cause = cause->cause();
    if (!cause) return;
    const std::string title = "Moxu Notes Tray";
    const std::string body = "Moxu Notes Tray cannot open your data: " + cause->message() +
                             ". Unlock the keyring and start the program again.";
    if (hooks.notify) {
        hooks.notify(title, body);
    } else if (auto shown = show_notification(title, body); !shown) {
        LOG_WARN("{}", shown.error().render());
    }
}

}  // namespace

bool has_traineddata_file(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const std::string name = it->path().filename().string();
        if (name.size() >= 12 && name.ends_with(".traineddata")) return true;
    }
    return false;
}

Result<PersistenceContext> run_persistence_startup(const PersistenceHooks& hooks) {
    const int64_t now = hooks.unix_now ? hooks.unix_now() : unix_now();

    LOG_INFO("Initializing database...");
    Result<database::DatabaseService> opened = [&] {
        if (hooks.database) return database::DatabaseService::open_with(*hooks.database);
        return database::DatabaseService::open();
    }();
    if (!opened) {
        notify_locked_keyring(hooks, opened.error());
        return std::move(opened).error();
    }
    std::optional<database::DatabaseService> db(std::move(*opened));
    LOG_INFO("Database initialized: {}", db->db_path().string());
    if (db->unreadable_backup()) notify_database_backup(hooks, *db->unreadable_backup());

    const auto& connection = db->connection();
    Repositories repositories;
    repositories.clipboard = std::make_shared<database::ClipboardRepository>(connection);
    repositories.captures = std::make_shared<database::CapturesRepository>(connection);
    repositories.capture_store = repositories.captures;
    repositories.settings = std::make_shared<database::SettingsRepository>(connection);
    repositories.devices = std::make_shared<database::DevicesRepository>(connection);
    repositories.ocr_history = std::make_shared<database::OcrRepository>(connection);
    repositories.ocr_languages = std::make_shared<database::OcrLanguageRepo>(connection);
    auto analytics_repository = std::make_shared<database::AnalyticsRepository>(connection);

    (void)telemetry::AnalyticsService::init(analytics_repository, repositories.settings);
    LOG_INFO("Repositories created");

    // First-run gate: the licence must be accepted and the wizard run once.
    const bool wizard_missing = [&] {
        auto stored = repositories.settings->get("wizard_completed");
        return !stored || !*stored;
    }();
    const bool eula_accepted = is_eula_accepted();
    const bool gtk_up = hooks.gtk_available ? hooks.gtk_available() : gtk_initialized();
    if (!eula_accepted) {
        LOG_INFO("EULA not yet accepted — showing wizard for EULA acceptance");
        MOXU_TRY(run_wizard(hooks, repositories, wizard_missing, true, gtk_up));
    } else if (wizard_missing) {
        MOXU_TRY(run_wizard(hooks, repositories, true, false, gtk_up));
    } else {
        check_ocr_data(hooks, repositories);
    }

    MOXU_TRY_ASSIGN(UserSettings settings, repositories.settings->load_user_settings());
    LOG_INFO("User settings loaded (port: {})", settings.server_port);

    seed_defaults(repositories, now);
    sync_autostart(settings, repositories);
    repair_open_with(hooks);

    MOXU_TRY_ASSIGN(auto localization, LocalizationManager::create(settings.language));
    auto theme_manager = ThemeManager::create(settings.theme);
    LOG_INFO("Clipboard window will show max {} items", settings.clipboard_window_max_items);

    db.reset();  // the repositories keep the connection
    PersistenceContext context;
    context.clipboard_window_max_items = settings.clipboard_window_max_items;
    context.settings = std::move(settings);
    context.repositories = std::move(repositories);
    context.localization = std::move(localization);
    context.theme_manager = std::move(theme_manager);
    return context;
}

}  // namespace moxu::app
