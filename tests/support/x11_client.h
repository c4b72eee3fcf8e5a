#pragma once

// What a test does on the X server as another program would: show a picture in a window of its
// own, and try to take the keyboard. Include it last: Xlib defines None, Status and Bool as
// macros.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>

#include "core/rgba_image.h"

namespace moxu::test {

// An override-redirect window at (x, y) showing `image` as its background, so that the server
// repaints it by itself; on its own connection, mapped and raised once constructed.
class ImageWindow {
public:
    ImageWindow(const RgbaImage& image, int x, int y) : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        const Window root = RootWindow(display_, screen);
        const unsigned depth = unsigned(DefaultDepth(display_, screen));
        pixmap_ = XCreatePixmap(display_, root, image.width, image.height, depth);
        XImage* ximage = XCreateImage(display_, DefaultVisual(display_, screen), depth, ZPixmap, 0, nullptr,
                                      image.width, image.height, 32, 0);
        ximage->data = static_cast<char*>(std::malloc(size_t(ximage->bytes_per_line) * image.height));
        for (uint32_t py = 0; py < image.height; ++py)
            for (uint32_t px = 0; px < image.width; ++px) {
                const uint8_t* p = image.pixel(px, py);
                XPutPixel(ximage, int(px), int(py), (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2]);
            }
        GC gc = XCreateGC(display_, pixmap_, 0, nullptr);
        XPutImage(display_, pixmap_, gc, ximage, 0, 0, 0, 0, image.width, image.height);
        XFreeGC(display_, gc);
        XDestroyImage(ximage);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixmap = pixmap_;
        attrs.event_mask = StructureNotifyMask;
        window_ = XCreateWindow(display_, root, x, y, image.width, image.height, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixmap | CWEventMask, &attrs);
        XMapRaised(display_, window_);
        XEvent ev;
        do XWindowEvent(display_, window_, StructureNotifyMask, &ev);
        while (ev.type != MapNotify);
        XSync(display_, False);
    }
    ~ImageWindow() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XFreePixmap(display_, pixmap_);
        XCloseDisplay(display_);
    }
    ImageWindow(const ImageWindow&) = delete;
    ImageWindow& operator=(const ImageWindow&) = delete;

    bool ok() const { return display_ != nullptr; }

private:
    Display* display_;
    Pixmap pixmap_ = 0;
    Window window_ = 0;
};

// Whether an X client could take the keyboard now: it cannot while anyone holds a grab on it.
inline bool keyboard_free() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const int grabbed = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XUngrabKeyboard(d, CurrentTime);
    XCloseDisplay(d);
    return grabbed == GrabSuccess;
}

}  // namespace moxu::test
