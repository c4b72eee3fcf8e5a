#pragma once

// The selection overlay and image editor: a full-screen native window over the grabbed screen
// (or an opened image) that runs its own event loop on the calling thread until the user
// confirms or cancels, and hands back the composed capture.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <memory>

#include "capture/capture_result.h"
#include "capture/overlay_hooks.h"
#include "capture/overlay_painter.h"
#include "capture/overlay_state.h"
#include "core/result.h"
#include "platform/native_window.h"
#include "platform/screen.h"

namespace moxu::capture {

// Per-thread values the code that opens the overlay writes first (the main thread's).
uint8_t overlay_border_color();
void set_overlay_border_color(uint8_t index);
bool overlay_automation_enabled();
void set_overlay_automation_enabled(bool enabled);

// The open overlay's state on this thread, for the toolbars; empty when none is open.
std::shared_ptr<SharedOverlay> current_overlay();

struct OverlayOptions {
    // The screen to grab and to measure; the desktop session's when null.
    Screen* screen = nullptr;
    // Toolbars, clipboard, save dialog, automatic save; none when null.
    OverlayHooks* hooks = nullptr;
    // How long a window without the keyboard waits for input before it closes itself.
    std::chrono::milliseconds no_keyboard_idle = std::chrono::seconds(30);
};

class AreaSelectionOverlay {
public:

    // A fresh selection on the grabbed virtual screen. Cancelled: "Selection cancelled".
    static Result<CaptureResult> select_region(uint8_t color_index, bool blur_strong, const OverlayOptions& options = {});
    // The whole virtual screen selected from the start. Cancelled: "Full-screen capture cancelled".
    static Result<CaptureResult> capture_full_screen(uint8_t color_index, bool blur_strong,
                                                     const OverlayOptions& options = {});
    // The editor on an existing image, shown on the primary monitor. Closed without a capture:
    // "No region selected".
    static Result<CaptureResult> edit_image(RgbaImage image, uint8_t color_index, const OverlayOptions& options = {});

    // The steps the entry points run, for callers that drive the overlay themselves.
    explicit AreaSelectionOverlay(const OverlayOptions& options);
    ~AreaSelectionOverlay();
    AreaSelectionOverlay(const AreaSelectionOverlay&) = delete;
    AreaSelectionOverlay& operator=(const AreaSelectionOverlay&) = delete;

    const std::shared_ptr<SharedOverlay>& shared() const { return shared_; }
    Status grab_virtual_screen();
    // Shows `image` on a background of the primary monitor's size.
    Status display_on_primary(const RgbaImage& image);
    Status create_window();
    // Asks the hooks for the toolbars beside the selection.
    void create_toolbars();
    void run_message_loop();
    void teardown();
    platform::NativeWindow* window() const { return window_.get(); }

private:
    class Handler;
    class WindowControl;
    Screen& screen();
    // Carries out what the last event left in the state's requests.
    void apply_requests(OverlayState& state, const Rect& bounds_before);
    // A window the compositor leaves without the keyboard cannot be left with Esc: it closes on
    // a click outside the selection and its handles, or after `no_keyboard_idle` without input.
    bool keyboard_missing() const;
    void close_without_keyboard(OverlayState& state, std::string_view why);
    void check_keyboard_idle();

    OverlayOptions options_;
    std::unique_ptr<Screen> own_screen_;
    std::shared_ptr<SharedOverlay> shared_;
    std::unique_ptr<Handler> handler_;
    std::unique_ptr<WindowControl> control_;
    std::unique_ptr<platform::NativeWindow> window_;
    std::chrono::steady_clock::time_point last_input_ = std::chrono::steady_clock::now();
    bool hidden_ = false;  // stepped aside for a dialog
    int32_t window_x_ = 0;
    int32_t window_y_ = 0;
    bool torn_down_ = false;
};

}  // namespace moxu::capture
