#include "app/desktop_capture_overlay.h"

// GCC 12 pairs Asio's coroutine-frame recycling allocator (which falls back to ::operator new)
// with the frame's own operator delete and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <optional>
#include <utility>

#include "capture/overlay_hooks.h"
#include "capture/ui/area_selection_overlay.h"
#include "capture/ui/overlay_toolbar_host.h"
#include "core/log.h"

namespace moxu::app {
namespace {

uint8_t color_index(CaptureToolColor color) { return static_cast<uint8_t>(color); }
bool strong(BlurMode blur) { return blur == BlurMode::Strong; }

CaptureMode app_mode(capture::CaptureMode mode) {
    switch (mode) {
        case capture::CaptureMode::None: return CaptureMode::None;
        case capture::CaptureMode::Save: return CaptureMode::Save;
        case capture::CaptureMode::Copy: return CaptureMode::Copy;
        case capture::CaptureMode::Ocr: return CaptureMode::Ocr;
    }
    return CaptureMode::None;
}

Result<CaptureResult> app_result(Result<capture::CaptureResult> got) {
    if (!got) return fail(std::move(got).error());
    CaptureResult result;
    result.area = CaptureArea{0, 0, int32_t(got->image.width), int32_t(got->image.height)};
    result.image = std::move(got->image);
    result.mode = app_mode(got->mode);
    return result;
}

Error not_available(std::string_view what) {
    LOG_WARN("⚠️ {} is not available in this build", what);
    return Error(std::string(what) + " is not available");
}

// The full-screen flow drives the overlay step by step.
class DesktopOverlaySession final : public OverlaySession {
public:
    DesktopOverlaySession(const capture::OverlayOptions& options, CaptureToolColor color, BlurMode blur)
        : overlay_(options), screen_(options.screen) {
        std::lock_guard lock(overlay_.shared()->mutex);
        capture::set_tool_color(overlay_.shared()->state, color_index(color));
        capture::set_blur_mode(overlay_.shared()->state, strong(blur));
    }

    Status load_toolbar_icons() override { return ok(); }
    Status grab_virtual_screen() override {
        Status grabbed = overlay_.grab_virtual_screen();
        // A capture grabs once; the segment would sit idle, as large as the screen, until the next.
        if (screen_) screen_->release_grab_buffer();
        return grabbed;
    }
    void select_whole_screen() override {
        std::lock_guard lock(overlay_.shared()->mutex);
        capture::OverlayState& s = overlay_.shared()->state;
        s.selection = {0, 0, s.width(), s.height()};
        s.selecting = s.adjusting = false;
        // The selection exists from the start, so presses outside it do not start a new one.
        s.selection_done = true;
    }
    Status create_window() override { return overlay_.create_window(); }
    void create_toolbars() override { overlay_.create_toolbars(); }
    std::optional<CaptureResult> run_message_loop() override {
        overlay_.run_message_loop();
        overlay_.teardown();
        std::lock_guard lock(overlay_.shared()->mutex);
        capture::OverlayState& s = overlay_.shared()->state;
        CaptureResult result;
        result.mode = app_mode(s.mode);
        if (s.result_image) {
            result.image = std::move(*s.result_image);
        } else if (s.save_image && s.mode == capture::CaptureMode::Save) {
            result.image = std::move(*s.save_image);
        } else {
            return std::nullopt;
        }
        result.area = CaptureArea{0, 0, int32_t(result.image.width), int32_t(result.image.height)};
        return result;
    }
    void cleanup_toolbar_icons() override {}

private:
    capture::AreaSelectionOverlay overlay_;
    Screen* screen_;  // the overlay's shared screen, or null when the overlay opens its own
};

class DesktopCaptureOverlay final : public CaptureOverlay {
public:
    explicit DesktopCaptureOverlay(DesktopOverlayServices services)
        : services_(with_screen(std::move(services))), hooks_(toolbar_options(services_)) {
        options_.screen = services_.screen.get();
        options_.hooks = &hooks_;
    }

    void set_thread_options(SelectionBorderColor border_color, bool automation_toolbar) override {
        capture::set_overlay_border_color(static_cast<uint8_t>(border_color));
        capture::set_overlay_automation_enabled(automation_toolbar);
    }
    Result<CaptureResult> select_region(CaptureToolColor color, BlurMode blur) override {
        auto result = app_result(capture::AreaSelectionOverlay::select_region(color_index(color), strong(blur), options_));
        if (services_.screen) services_.screen->release_grab_buffer();
        return result;
    }
    Result<CaptureResult> edit_image(RgbaImage image, CaptureToolColor color) override {
        return app_result(capture::AreaSelectionOverlay::edit_image(std::move(image), color_index(color), options_));
    }
    std::unique_ptr<OverlaySession> new_session(CaptureToolColor color, BlurMode blur) override {
        return std::make_unique<DesktopOverlaySession>(options_, color, blur);
    }
    Status show_save_dialog(const CaptureResult& result) override { return hooks_.show_save_dialog(result.image); }
    Status auto_save_screenshot(const CaptureResult& result) override {
        return hooks_.auto_save_screenshot(result.image);
    }
    asio::awaitable<void> process_capture(CaptureResult result, std::string_view source) override {
        if (!services_.process_capture) {
            not_available("Capture processing");
            co_return;
        }
        co_await services_.process_capture(std::move(result), source);
    }

private:
    // One screen for the grabs and the toolbars' monitors, opened once.
    static DesktopOverlayServices with_screen(DesktopOverlayServices services) {
        if (!services.screen) {
            if (auto opened = open_screen()) {
                services.screen = std::shared_ptr<Screen>(std::move(*opened));
            } else {
                LOG_WARN("⚠️ Screen not available for the capture toolbars: {}", opened.error().message());
            }
        }
        return services;
    }
    static capture::ToolbarHostOptions toolbar_options(const DesktopOverlayServices& services) {
        capture::ToolbarHostOptions options;
        options.screen = services.screen.get();
        options.clipboard = services.clipboard.get();
        options.settings = services.settings.get();
        options.automation = services.automation.get();
        return options;
    }

    DesktopOverlayServices services_;
    // The toolbars, the clipboard copy, the save dialog, the automatic save and the recorder.
    capture::OverlayToolbarHost hooks_;
    capture::OverlayOptions options_;
};

}  // namespace

std::unique_ptr<CaptureOverlay> desktop_capture_overlay(DesktopOverlayServices services) {
    return std::make_unique<DesktopCaptureOverlay>(std::move(services));
}

}  // namespace moxu::app
