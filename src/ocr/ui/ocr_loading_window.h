#pragma once

// The OCR progress popup: a small native window above the panel in the bottom right corner of
// the primary monitor, showing a simulated progress while an OCR run is under way. It never
// takes the focus and cannot be closed by the user; each popup runs on its own thread.

#include <cairo.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/screen.h"

namespace moxu::ocr_loading_window {

inline constexpr int kWidth = 300;
inline constexpr int kHeight = 82;

// Colours as 0xRRGGBB.
struct Palette {
    uint32_t background;
    uint32_t border;  // window border and bar border
    uint32_t title;   // title text, and the percentage up to 20 %
    uint32_t track;
    uint32_t status;
    uint32_t fill;
    uint32_t percentage_on_fill;  // the percentage from 21 %
};
Palette palette(bool dark);

// One timer tick: +5 below 20, +3 from 20 to 44, +2 from 45 to 69, +1 from 70 on, never past 88;
// from 88 on nothing changes until the run is over.
uint32_t next_progress(uint32_t progress);

// The fill's width for a bar in a window `client_width` wide: (width - 26) * progress / 100,
// nothing when that is below one pixel.
int fill_width(int client_width, uint32_t progress);

// "Aguarde alguns segundos..." below 88 %, "Modo preciso — pode demorar mais..." from 88 % to
// 99 %, "Concluído!" at 100 %.
std::string_view status_text(uint32_t progress);

struct Position {
    int x = 0;
    int y = 0;
    bool operator==(const Position&) const = default;
};
// Just above the bottom of the work area (the part the panels leave) on the primary monitor, at
// its right edge; without a work area, 142 pixels above the monitor's bottom edge, where a
// panel usually ends.
// At the desktop's `scale` the window and its margins are that much larger.
Position popup_position(const ScreenRect& primary, const std::optional<ScreenRect>& work_area, double scale = 1.0);
// A length of the popup at the desktop's scale.
int scaled_length(int length, double scale);

// Paints the popup filling a window of `width` x `height` drawn at the desktop's `scale`.
void paint(cairo_t* cr, int width, int height, uint32_t progress, bool dark, double scale = 1.0);

// Held by the caller while the run is under way. Dropping it tells the popup that the run is
// over (it shows 100 % for 400 ms, then closes) and does not wait for it.
class OcrLoadingHandle {
public:
    OcrLoadingHandle() = default;  // no popup
    OcrLoadingHandle(std::shared_ptr<std::atomic<bool>> done, std::thread thread);
    ~OcrLoadingHandle();
    OcrLoadingHandle(OcrLoadingHandle&&) noexcept = default;
    OcrLoadingHandle& operator=(OcrLoadingHandle&&) noexcept;
    OcrLoadingHandle(const OcrLoadingHandle&) = delete;
    OcrLoadingHandle& operator=(const OcrLoadingHandle&) = delete;

    // Tells the popup the run is over and waits until it has closed.
    void finish_and_wait();

private:
    void finish();
    std::shared_ptr<std::atomic<bool>> done_;
    std::thread thread_;
};

struct PopupOptions {
    // The desktop's light or dark choice is read when the popup starts; tests fix it here.
    std::optional<bool> dark;
    // The desktop's scale is read when the popup starts; tests fix it here.
    std::optional<double> scale;
    // The timer period of the simulated progress.
    std::chrono::milliseconds tick{250};
};

// Starts the popup's thread and returns at once. Without a display (or a thread) there is no
// popup; the run goes on all the same.
OcrLoadingHandle show(PopupOptions options = {});

// `show` in the form the clipboard monitor and the capture use case take: the popup lasts as
// long as the returned pointer.
std::shared_ptr<void> show_shared();

// The popup's window title, by which tools find it.
inline constexpr std::string_view kWindowName = "MoxuOcrLoadingWnd";

}  // namespace moxu::ocr_loading_window
