#pragma once

// The screen: the virtual screen rectangle, the monitors and grabs of what they show.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
    // The part of the virtual screen that panels and docks leave to windows, as the window
    // manager publishes it; nothing when no window manager does (a bare X server).
    virtual Result<std::optional<ScreenRect>> work_area() { return std::optional<ScreenRect>{}; }
};

// The screen of the desktop session this process runs in.
Result<std::unique_ptr<Screen>> open_screen();

}  // namespace moxu
