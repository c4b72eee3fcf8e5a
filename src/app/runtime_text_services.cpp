#include "app/runtime_text_services.h"

#include "clipboard/clipboard_cache.h"
#include "core/log.h"
#include "ocr/ocr_controller.h"
#include "phone_link/communication_controller.h"

namespace moxu::app {

namespace {

Error clipboard_unavailable() {
    LOG_WARN("⚠️ Clipboard controller is not available in this build");
    return Error("Clipboard controller is not available");
}

class RuntimeTextServices final : public TextServices {
public:
    RuntimeTextServices(std::shared_ptr<OcrController> ocr, std::shared_ptr<CommunicationController> communication,
                        ClipboardHooks hooks)
        : ocr_(std::move(ocr)), communication_(std::move(communication)), hooks_(std::move(hooks)) {}

    asio::awaitable<Result<std::string>> recognize(RgbaImage image) override {
        if (!ocr_) co_return fail("OCR is not available");
        auto result = co_await ocr_->perform_ocr(std::move(image), OcrSource::edited_capture);
        if (!result) co_return fail(std::move(result).error());
        co_return std::move(result->text);
    }
    std::unique_ptr<OcrProgress> start_ocr_progress() override {
        return hooks_.start_ocr_progress ? hooks_.start_ocr_progress() : nullptr;
    }
    asio::awaitable<Status> set_clipboard(std::string text) override {
        if (!hooks_.set_clipboard) co_return clipboard_unavailable();
        co_return co_await hooks_.set_clipboard(std::move(text));
    }
    asio::awaitable<Status> set_clipboard_with_history(std::string text, std::string_view source) override {
        if (!hooks_.set_clipboard_with_history) co_return clipboard_unavailable();
        co_return co_await hooks_.set_clipboard_with_history(std::move(text), source);
    }
    std::shared_ptr<ClipboardCache> clipboard_cache() override {
        auto cache = hooks_.cache ? hooks_.cache() : nullptr;
        // The history window always gets a cache: an empty one holds nothing.
        return cache ? cache : std::make_shared<ClipboardCache>(0);
    }
    bool is_phone_connected() override { return communication_ && communication_->is_connected(); }

private:
    std::shared_ptr<OcrController> ocr_;
    std::shared_ptr<CommunicationController> communication_;
    ClipboardHooks hooks_;
};

}  // namespace

std::unique_ptr<TextServices> runtime_text_services(std::shared_ptr<OcrController> ocr,
                                                    std::shared_ptr<CommunicationController> communication,
                                                    ClipboardHooks clipboard) {
    return std::make_unique<RuntimeTextServices>(std::move(ocr), std::move(communication), std::move(clipboard));
}

}  // namespace moxu::app
