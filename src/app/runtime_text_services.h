#pragma once

// The command handler's recognition, clipboard and link-state needs, met by the running
// controllers. The clipboard controller is reached through hooks, so this does not depend on how
// that controller is built; the OCR progress popup is a hook too until it exists.

#include <functional>
#include <memory>

#include "app/command_contracts.h"

namespace moxu {
class OcrController;
class CommunicationController;
}  // namespace moxu

namespace moxu::app {

struct ClipboardHooks {
    // Writes the clipboard without a history entry.
    std::function<asio::awaitable<Status>(std::string text)> set_clipboard;
    // Writes the clipboard and records the entry under `source` ("OCR").
    std::function<asio::awaitable<Status>(std::string text, std::string_view source)> set_clipboard_with_history;
    // The controller's cache; nothing when it holds none.
    std::function<std::shared_ptr<ClipboardCache>()> cache;
    // Starts the OCR progress popup; none: no popup.
    std::function<std::unique_ptr<OcrProgress>()> start_ocr_progress;
};

// Missing hooks log that the clipboard controller is not available.
std::unique_ptr<TextServices> runtime_text_services(std::shared_ptr<OcrController> ocr,
                                                    std::shared_ptr<CommunicationController> communication,
                                                    ClipboardHooks clipboard);

}  // namespace moxu::app
