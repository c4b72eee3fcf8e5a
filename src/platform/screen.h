#pragma once

// The screen: the virtual screen rectangle, the monitors and grabs of what they show.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/rgba_image.h"

namespace moxu {

// A rectangle in virtual-screen pixels; the origin is the top left corner of the virtual screen.
struct ScreenRect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;

    bool empty() const { return width == 0 || height == 0; }
    bool operator==(const ScreenRect&) const = default;
};

struct Monitor {
    std::string name;
    ScreenRect rect;
    bool primary = false;
};

// Calls are serialised internally, so one instance may be shared between threads.
class Screen {
public:
    virtual ~Screen() = default;

    // The rectangle that holds every monitor.
    virtual Result<ScreenRect> virtual_screen() = 0;
    // The monitors in the system's order; exactly one of them is marked primary.
    virtual Result<std::vector<Monitor>> monitors() = 0;
    virtual Result<Monitor> primary_monitor() = 0;
    // What the screen shows in `rect`, fully opaque. Parts of `rect` outside the virtual screen
    // come back black; a rectangle entirely outside it is an error.
    virtual Result<RgbaImage> grab(const ScreenRect& rect) = 0;
    // Hands back what a grab keeps for the next one of the same size (a shared-memory segment
    // as large as the grab); the next grab makes it again. For an owner that grabs rarely.
    virtual void release_grab_buffer() {}
    // The part of the virtual screen that panels and docks leave to windows, as the window
    // manager publishes it; nothing when no window manager does (a bare X server).
    virtual Result<std::optional<ScreenRect>> work_area() { return std::optional<ScreenRect>{}; }
    // The desktop's scale for what the program draws itself (1 at 96 dpi, 2 on a doubled
    // desktop), as GTK would take it: see ui_scale_from. 1 when the desktop says nothing.
    virtual double ui_scale() { return 1.0; }
};

// The scale from what the desktop says, each absent when unsaid: the GDK_SCALE variable's text
// (a whole number from 1), the XSETTINGS "Gdk/WindowScalingFactor" and "Xft/DPI" (in 1024ths of
// a dot per inch). GDK_SCALE wins; then a window scaling factor above 1; then the DPI over 96 (a
// desktop that scales by its font DPI alone). Kept between 1 and 4.
double ui_scale_from(std::optional<std::string_view> gdk_scale, std::optional<int32_t> window_scaling_factor,
                     std::optional<int32_t> xft_dpi);

// The screen of the desktop session this process runs in.
Result<std::unique_ptr<Screen>> open_screen();

}  // namespace moxu
