#pragma once

// Turns the loaded settings and repositories into the running program: the OCR language
// service, the controllers, the paste monitor and its relay, the clipboard settings, the English
// OCR data task, the phone link's server, the clipboard monitor, the run's usage count and the
// daily tasks.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/composition_root.h"
#include "app/persistence_startup.h"
#include "clipboard/paste_monitor.h"
#include "core/result.h"
#include "telemetry/usage_counters.h"
#include "telemetry/usage_upload.h"

namespace moxu::app {

// What the app event loop and the shutdown borrow; lives until the process ends.
struct RuntimeServices {
    std::shared_ptr<OCRLanguageService> ocr_languages;
    std::shared_ptr<CommunicationController> communication;
    std::shared_ptr<ClipboardController> clipboard;
    std::shared_ptr<OcrController> ocr;
    // The desktop clipboard the clipboard controller watches; captures copy their images to it.
    std::shared_ptr<SystemClipboard> system_clipboard;
    std::optional<PasteMonitor> paste_monitor;
    // The daily usage upload, when the counters exist and the maker's server is configured; the
    // shutdown flushes it once more.
    std::shared_ptr<telemetry::UsageUpload> usage_upload;
    // The start-up QR code, once the app event loop wrote it; the shutdown removes it.
    std::optional<std::filesystem::path> qr_code_file;
};

struct RuntimeHooks {
    // Default OCRLanguageService::create().
    std::function<Result<std::shared_ptr<OCRLanguageService>>()> make_ocr_language_service;
    CompositionOptions composition;
    // Default PasteMonitor::start on the desktop keyboard.
    std::function<PasteMonitor(PasteSender)> start_paste_monitor;
    // The usage counters of this run; default the process-wide service.
    std::function<std::shared_ptr<telemetry::AnalyticsService>()> analytics;
    // The daily usage upload and update check, spawned and never joined; defaults: the maker's
    // server's (both stay off when no server address is configured).
    std::function<std::shared_ptr<telemetry::UsageUpload>(std::shared_ptr<telemetry::AnalyticsService>)>
        start_usage_upload;
    std::function<void(std::shared_ptr<database::SettingsRepository>)> start_update_check;
    // Whether the English OCR data task runs (tests without a network turn it off).
    bool ensure_english_data = true;
    // Ends the transfers in flight when the start fails; default: the process's HTTP cancellation.
    std::function<void()> cancel_transfers;
};

asio::awaitable<Result<RuntimeServices>> run_runtime_startup(const UserSettings& loaded,
                                                             const Repositories& repositories,
                                                             RuntimeHooks hooks = {});

}  // namespace moxu::app
