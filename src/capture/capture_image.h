#pragma once

// What a finished capture turns into besides its file: PNG bytes for its row, a copy on the
// clipboard, and the OCR task that puts its text on the clipboard.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/capture_environment.h"
#include "capture/capture_source.h"
#include "core/result.h"
#include "core/rgba_image.h"

namespace moxu {
class ClipboardController;
class CommunicationController;
class OcrController;
class SystemClipboard;
}  // namespace moxu

namespace moxu::capture::capture_image {

Result<std::vector<uint8_t>> encode_png(const RgbaImage& image);

// Puts the image on the clipboard and says so: in the log always, to the user for captures by
// hotkey (and console), silently for the tray menu. A copy counts as one `images_processed`.
// A missing clipboard fails like an unusable one.
void copy_to_clipboard(CaptureSource source, const RgbaImage& image, SystemClipboard* clipboard,
                       const CaptureEnvironment& env);

struct OcrCaptureTask {
    RgbaImage image;  // the task's own copy
    std::shared_ptr<OcrController> ocr;
    std::shared_ptr<ClipboardController> clipboard;
    // Set only when the text goes to the phone; the controller sends only to the phone it
    // accepted, and fails when none is connected.
    std::shared_ptr<CommunicationController> communication;
    bool add_to_history = true;
    CaptureSource source = CaptureSource::Hotkey;
    CaptureEnvironment env;
};

// Shows the OCR progress popup, recognises the image, counts the text, puts it on the clipboard
// (with a history entry or without), tells the user (except for console captures) and sends it
// to the phone when asked. Nothing waits for it: its outcome shows only on the clipboard, in
// notifications and in the log, which never holds the text itself. The popup closes last.
asio::awaitable<void> ocr_capture_task(OcrCaptureTask task);

}  // namespace moxu::capture::capture_image
