#pragma once

// Plays the window manager's part for the tests of panel-aware placement: publishes
// _NET_WORKAREA (and _NET_CURRENT_DESKTOP) on the root window of the test's X server while it
// lives, and removes them again. The x11 tests hold the display one at a time, so nobody else
// sees the property.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace moxu::test {

class ScopedWorkArea {
public:
    // One x, y, width, height group per desktop.
    explicit ScopedWorkArea(std::vector<long> areas, long current_desktop = 0) : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        const Window root = DefaultRootWindow(display_);
        XChangeProperty(display_, root, XInternAtom(display_, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(areas.data()), int(areas.size()));
        XChangeProperty(display_, root, XInternAtom(display_, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&current_desktop), 1);
        XSync(display_, False);
    }
    ~ScopedWorkArea() {
        if (!display_) return;
        const Window root = DefaultRootWindow(display_);
        XDeleteProperty(display_, root, XInternAtom(display_, "_NET_WORKAREA", False));
        XDeleteProperty(display_, root, XInternAtom(display_, "_NET_CURRENT_DESKTOP", False));
        XSync(display_, False);
        XCloseDisplay(display_);
    }
    ScopedWorkArea(const ScopedWorkArea&) = delete;
    ScopedWorkArea& operator=(const ScopedWorkArea&) = delete;

private:
    Display* display_;
};

}  // namespace moxu::test
