#include "app/runtime_startup.h"

#include <utility>

#include "app/startup_background_tasks.h"
#include "core/log.h"
#include "platform/desktop_session.h"
#include "core/runtime.h"
#include "net/http_client.h"
#include "ocr/ui/ocr_loading_window.h"
#include "platform/shell_open.h"
#include "telemetry/auto_update.h"

namespace moxu::app {

asio::awaitable<Result<RuntimeServices>> run_runtime_startup(const UserSettings& loaded,
                                                             const Repositories& repositories,
                                                             RuntimeHooks hooks) {
    const UserSettings settings = loaded;

    auto created = hooks.make_ocr_language_service ? hooks.make_ocr_language_service() : OCRLanguageService::create();
    if (!created) co_return std::move(created).error();
    std::shared_ptr<OCRLanguageService> languages = std::move(*created);
    languages->set_repository(repositories.ocr_languages);
    LOG_INFO("OCR Language Service initialized: {}", languages->tessdata_path().string());

    LOG_INFO("Initializing controllers...");
    Result<ControllerSet> built =
        co_await build_controllers(settings, repositories.devices, repositories.clipboard, repositories.ocr_history,
                                   languages, std::move(hooks.composition));
    if (!built) co_return std::move(built).error();
    LOG_INFO("Communication controller initialized");
    LOG_INFO("Clipboard controller initialized");
    LOG_INFO("OCR controller initialized");

    auto [paste_sender, paste_receiver] = paste_channel();
    spawn(paste_relay_task(std::move(paste_receiver), built->clipboard));
    // A keyboard that cannot be watched only costs the clear-after-paste; the monitor warns.
    PasteMonitor paste_monitor = hooks.start_paste_monitor ? hooks.start_paste_monitor(std::move(paste_sender))
                                                           : PasteMonitor::start(std::move(paste_sender));
    LOG_INFO("PasteMonitor wired (clear_after_paste={})", settings.clipboard_clear_after_paste);

    RuntimeServices services;
    services.ocr_languages = languages;
    services.communication = std::move(built->communication);
    services.clipboard = std::move(built->clipboard);
    services.ocr = std::move(built->ocr);
    services.system_clipboard = std::move(built->system_clipboard);
    // Quality and languages changed in the settings count from the next OCR run, whoever asks.
    services.ocr->follow_settings(repositories.settings);
    services.clipboard->set_ocr_popup(ocr_loading_window::show_shared);
    services.paste_monitor.emplace(std::move(paste_monitor));

    if (settings.clipboard_auto_clear) {
        LOG_INFO("Auto-clear clipboard enabled: {}s delay", settings.clipboard_auto_clear_delay);
        services.clipboard->update_auto_clear(true, settings.clipboard_auto_clear_delay);
    } else {
        LOG_INFO("Auto-clear clipboard disabled");
    }
    if (settings.clipboard_clear_after_paste && platform::wayland_session()) {
        // No paste can be seen there; the flag would only promise it.
        LOG_WARN("Clear-after-paste is not available on Wayland");
    } else if (settings.clipboard_clear_after_paste) {
        LOG_INFO("Clear-after-paste enabled");
        services.clipboard->set_clear_after_paste(true);
    }

    if (hooks.ensure_english_data) spawn(ensure_english_traineddata_task(languages));

    if (Status listening = co_await services.communication->start(); !listening) {
        // No shutdown follows a failed start; the monitor's process-wide sender must still be let
        // go here, or it would outlive the runtime its relay waits on and fail at exit.
        services.paste_monitor->stop();
        // Nor may the English download hold the process once the start has failed.
        if (hooks.cancel_transfers) {
            hooks.cancel_transfers();
        } else {
            process_http_cancellation()->cancel();
        }
        co_return std::move(listening).error();
    }
    // The stored blocklist holds from the first copy on, not only after the settings are saved.
    services.clipboard->set_blocklist(settings.clipboard_blocklist);
    services.clipboard->start_monitoring();
    LOG_INFO("Clipboard monitoring started");

    auto analytics = hooks.analytics ? hooks.analytics() : telemetry::AnalyticsService::instance();
    if (analytics) {
        analytics->record_run_start();
        services.usage_upload =
            hooks.start_usage_upload
                ? hooks.start_usage_upload(analytics)
                : telemetry::start_usage_upload(Runtime::current(), analytics->repository(), analytics->settings());
    }
    if (hooks.start_update_check) {
        hooks.start_update_check(repositories.settings);
    } else {
        // A click on the update notice opens its (https-only) download page in the browser.
        telemetry::start_auto_update_check(Runtime::current(), repositories.settings,
                                           [](const std::string& url) { return platform::shell_open(url); });
    }
    co_return services;
}

}  // namespace moxu::app
