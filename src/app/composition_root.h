#pragma once

// Builds the long-lived controllers once per process, inert: the phone link's controller with
// its server, the clipboard controller with its encrypted cache pre-loaded from the history, and
// the OCR controller. Nothing is bound, watched or spawned here.

#include <asio/awaitable.hpp>

#include <memory>

#include "clipboard/clipboard_cache.h"
#include "clipboard/clipboard_controller.h"
#include "core/result.h"
#include "database/clipboard_repo.h"
#include "database/devices_repository.h"
#include "database/ocr_history_repo.h"
#include "database/user_settings.h"
#include "ocr/ocr_controller.h"
#include "ocr/ocr_language_service.h"
#include "phone_link/communication_controller.h"
#include "platform/system_clipboard.h"

namespace moxu::app {

struct ControllerSet {
    std::shared_ptr<CommunicationController> communication;
    std::shared_ptr<ClipboardController> clipboard;
    std::shared_ptr<OcrController> ocr;
    std::shared_ptr<ClipboardCache> cache;
    // The clipboard the controller watches and writes.
    std::shared_ptr<SystemClipboard> system_clipboard;
};

struct CompositionOptions {
    // The desktop clipboard; default: the session's, or a stand-in that reports every access as
    // failed when there is no display.
    std::shared_ptr<SystemClipboard> system_clipboard;
    SocketServerOptions socket_options;
    ClipboardControllerOptions clipboard_options;
};

asio::awaitable<Result<ControllerSet>> build_controllers(const UserSettings& settings,
                                                         std::shared_ptr<database::DevicesRepository> devices,
                                                         std::shared_ptr<database::ClipboardRepository> clipboard,
                                                         std::shared_ptr<database::OcrRepository> ocr_history,
                                                         std::shared_ptr<OCRLanguageService> languages,
                                                         CompositionOptions options = {});

// The session's clipboard, or the stand-in (with a warning) when it cannot be opened.
std::shared_ptr<SystemClipboard> open_desktop_clipboard();

}  // namespace moxu::app
