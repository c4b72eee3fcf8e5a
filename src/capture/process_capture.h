#pragma once

// What happens to a capture once the overlay returned it: its PNG in the Pictures folder, its
// captures row with a thumbnail, a fresh tray menu, a notice, the OCR configuration brought up
// to date with the settings, and then by mode and source a clipboard copy, an OCR task or
// nothing.

#include <memory>

#include "capture/capture_environment.h"
#include "capture/capture_result.h"
#include "capture/capture_source.h"
#include "core/rgba_image.h"
#include "core/tray_command.h"

namespace moxu {
class ClipboardController;
class CommunicationController;
class OcrController;
class SystemClipboard;
namespace database {
class CapturesRepository;
class SettingsRepository;
}  // namespace database
}  // namespace moxu

namespace moxu::capture {

// Every pointer must be set except `captures` and `communication`.
struct CaptureServices {
    // Without it the file is written and no row is stored.
    std::shared_ptr<const database::CapturesRepository> captures;
    // Needed for sending OCR text to the phone (setting `ocr_sync_android`).
    std::shared_ptr<CommunicationController> communication;
    std::shared_ptr<OcrController> ocr;
    std::shared_ptr<ClipboardController> clipboard;
    // Where image copies go: the clipboard the clipboard controller watches and writes.
    std::shared_ptr<SystemClipboard> system_clipboard;
    RebuildSender rebuild;
    std::shared_ptr<const database::SettingsRepository> settings;
    CaptureEnvironment env = CaptureEnvironment::desktop();
};

namespace process_capture {

// Runs on the caller's thread and returns once the file and the row are written; an OCR task is
// started on the runtime and not waited for. Failures go to the log and notifications only.
void run(const CaptureServices& services, const RgbaImage& image, CaptureMode mode, CaptureSource source);

}  // namespace process_capture

}  // namespace moxu::capture
