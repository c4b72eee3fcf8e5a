#include "app/command_line_editor.h"

#include <clocale>

#include "automation/ui/automation_runner.h"
#include "capture/capture_environment.h"
#include "capture/capture_image.h"
#include "capture/capture_preferences.h"
#include "capture/drawing_tools.h"
#include "capture/ui/area_selection_overlay.h"
#include "capture/ui/overlay_toolbar_host.h"
#include "clipboard/clipboard_controller.h"
#include "core/log.h"
#include "database/database_service.h"
#include "database/settings_repository.h"
#include "image/image_io.h"
#include "ocr/ocr_controller.h"
#include "ocr/ui/ocr_loading_window.h"
#include "platform/system_clipboard.h"

namespace moxu::app {

void keep_clipboard_after_exit(SystemClipboard& clipboard, KeepClipboardLimits limits) {
    auto handed = clipboard.hand_over_to_manager(limits.manager);
    if (!handed) {
        LOG_WARN("⚠️ Clipboard hand-over failed: {}", handed.error().message());
    } else if (*handed == ClipboardHandover::not_ours) {
        return;
    } else if (*handed == ClipboardHandover::manager_saved) {
        LOG_INFO("📋 Clipboard handed to the clipboard manager");
        return;
    } else if (*handed != ClipboardHandover::no_manager) {
        LOG_WARN("⚠️ Clipboard hand-over: {}", clipboard_handover_name(*handed));
    }
    if (auto served = clipboard.serve_in_background(limits.server); !served)
        LOG_WARN("⚠️ The clipboard goes with this process: {}", served.error().message());
    else
        LOG_INFO("📋 Clipboard served in the background until another program takes it");
}

namespace {

// The capture OCR task with this path's means: no history, no phone, no usage counters; the
// progress popup and the notices as after a capture.
asio::awaitable<void> read_text(RgbaImage image, const UserSettings& settings, std::shared_ptr<SystemClipboard> clipboard) {
    // GTK (the save dialog, the colour chooser) may have set the user's numeric locale;
    // Tesseract reads its data only under "C".
    std::setlocale(LC_NUMERIC, "C");
    OCR_CODE_MODE = settings.ocr_code_mode;
    capture::capture_image::OcrCaptureTask task;
    task.image = std::move(image);
    task.ocr = OcrController::create(OcrConfig::from_settings(settings, default_tessdata_path()));
    task.clipboard = ClipboardController::create(std::move(clipboard), settings.clipboard_history_max_items);
    task.add_to_history = false;
    task.env = capture::CaptureEnvironment::desktop();
    task.env.show_ocr_popup = ocr_loading_window::show_shared;
    task.env.analytics = [] { return std::shared_ptr<telemetry::AnalyticsService>(); };
    co_await capture::capture_image::ocr_capture_task(std::move(task));
}

}  // namespace

asio::awaitable<Status> run_command_line_image(const std::filesystem::path& image_path) {
    bool automation_toolbar = false;
    UserSettings settings;
    {
        // Only for these settings; the editor runs without an open database.
        auto db = database::DatabaseService::open();
        if (db) {
            const database::SettingsRepository repository(db->connection());
            automation_toolbar = is_automation_toolbar_enabled(repository);
            if (auto loaded = repository.load_user_settings()) settings = std::move(*loaded);
        }
    }
    capture::set_overlay_automation_enabled(automation_toolbar);

    auto image = image_io::load(image_path);
    if (!image) co_return fail(std::move(image).error().context("Cannot open the image " + image_path.string()));

    std::shared_ptr<SystemClipboard> clipboard;
    if (auto opened = open_system_clipboard()) {
        clipboard = std::move(*opened);
    } else {
        LOG_WARN("Clipboard unavailable: {}", opened.error().message());
    }
    // The toolbars, the save dialog, the clipboard copy and the automation toolbar; no settings
    // (the database stays closed).
    std::shared_ptr<Screen> screen;
    if (auto opened = open_screen()) {
        screen = std::move(*opened);
    } else {
        LOG_WARN("⚠️ Screen not available for the capture toolbars: {}", opened.error().message());
    }
    AutomationRunner automation;
    capture::ToolbarHostOptions toolbars;
    toolbars.screen = screen.get();
    toolbars.clipboard = clipboard.get();
    toolbars.automation = &automation;
    Result<capture::CaptureResult> edited = fail("No region selected");
    {
        capture::OverlayToolbarHost host(toolbars);
        capture::OverlayOptions options;
        options.screen = screen.get();
        options.hooks = &host;
        // Saving and copying happen inside the editor.
        edited = capture::AreaSelectionOverlay::edit_image(std::move(*image), 0, options);
        automation.cancel_replays();
    }
    if (edited && clipboard) {
        if (edited->mode == capture::CaptureMode::Ocr) co_await read_text(std::move(edited->image), settings, clipboard);
        if (edited->mode == capture::CaptureMode::Copy || edited->mode == capture::CaptureMode::Ocr)
            keep_clipboard_after_exit(*clipboard);
    }
    // The process ends now; nothing draws text any more.
    capture::release_text_caches();
    co_return ok();
}

}  // namespace moxu::app
