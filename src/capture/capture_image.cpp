#include "capture/capture_image.h"

#include <fmt/format.h>

#include "capture/screen_capture_service.h"
#include "clipboard/clipboard_controller.h"
#include "core/log.h"
#include "core/wiped.h"
#include "image/image_io.h"
#include "ocr/ocr_controller.h"
#include "phone_link/communication_controller.h"
#include "telemetry/usage_counters.h"

namespace moxu::capture::capture_image {
namespace {

void notify(const CaptureEnvironment& env, std::string_view title, std::string_view body) {
    if (env.notify) env.notify(title, body);
}

std::shared_ptr<telemetry::AnalyticsService> analytics(const CaptureEnvironment& env) {
    return env.analytics ? env.analytics() : nullptr;
}

// Console captures tell nobody; the tray menu and hotkeys do.
bool tells_user(CaptureSource source) { return source != CaptureSource::Console; }

}  // namespace

Result<std::vector<uint8_t>> encode_png(const RgbaImage& image) { return image_io::encode_png(image); }

void copy_to_clipboard(CaptureSource source, const RgbaImage& image, SystemClipboard* clipboard,
                       const CaptureEnvironment& env) {
    LOG_INFO("Copying screenshot to clipboard ({}x{})...", image.width, image.height);
    const Status copied = clipboard ? ScreenCaptureService::copy_to_clipboard(*clipboard, image)
                                    : Status(fail("No clipboard available"));
    // The tray menu copies silently; a hotkey capture is announced either way.
    const bool announce = source == CaptureSource::Hotkey || source == CaptureSource::Console;
    if (!copied) {
        const std::string error = copied.error().one_line();
        LOG_WARN("Failed to copy to clipboard: {}", error);
        if (announce) notify(env, "Erro", "Falha ao copiar: " + error);
        return;
    }
    LOG_INFO("Screenshot successfully copied to system clipboard");
    if (auto counters = analytics(env)) (void)counters->repository()->add_to_counter("images_processed", 1);
    if (announce) notify(env, "Imagem copiada", "Pronto para colar (Ctrl+V)");
}

asio::awaitable<void> ocr_capture_task(OcrCaptureTask task) {
    // Dropped last, on every path: the popup shows 100 % once the clipboard is done and the text
    // is on its way to the phone.
    std::shared_ptr<void> popup = task.env.show_ocr_popup ? task.env.show_ocr_popup() : nullptr;

    auto result = co_await task.ocr->perform_ocr(std::move(task.image), OcrSource::capture);
    if (!result) {
        const std::string error = result.error().one_line();
        LOG_WARN("OCR failed: {}", error);
        if (tells_user(task.source)) notify(task.env, "OCR Failed", "Error: " + error);
        co_return;
    }
    // The recognised text is clipboard content: logs get its length in bytes, never the text.
    const WipedText text(std::move(result->text));
    const size_t n = text.value().size();
    const float confidence = result->confidence;
    LOG_INFO("OCR completed: {} chars, {:.1f}% confidence", n, confidence);

    if (auto counters = analytics(task.env)) counters->record_ocr(text.value());

    Result<void> written;
    if (task.add_to_history)
        written = co_await task.clipboard->set_clipboard_with_history(text.value(), "OCR");
    else
        written = co_await task.clipboard->set_clipboard(text.value());
    if (!written) {
        LOG_WARN("Failed to copy OCR text: {}", written.error().one_line());
        co_return;
    }

    if (tells_user(task.source))
        notify(task.env, "OCR Complete", fmt::format("{} chars extracted ({:.0f}% confidence)", n, confidence));

    if (task.communication) {
        // Handed over, not awaited: a phone that stops reading would keep the popup up until
        // the write gave up.
        task.communication->post_clipboard(text.value(), [n](Status sent) {
            if (!sent)
                LOG_WARN("Failed to sync OCR text to Android: {}", sent.error().one_line());
            else
                LOG_INFO("OCR text synced to Android ({} chars)", n);
        });
    }
}

}  // namespace moxu::capture::capture_image
