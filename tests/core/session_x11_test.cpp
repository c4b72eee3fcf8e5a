// Proves the shared test session: a real X server that xdotool can drive.

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with it.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>

namespace {

TEST(TestSession, GrabbedKeyArrivesFromXdotool) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    Window root = DefaultRootWindow(dpy);
    const KeyCode f9 = XKeysymToKeycode(dpy, XK_F9);
    XGrabKey(dpy, f9, ControlMask | ShiftMask, root, True, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);

    ASSERT_EQ(std::system("xdotool key ctrl+shift+F9"), 0);

    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == KeyPress && ev.xkey.keycode == f9) seen = true;
        }
        pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
        if (!seen) poll(&pfd, 1, 100);
    }
    XUngrabKey(dpy, f9, ControlMask | ShiftMask, root);
    XCloseDisplay(dpy);
    EXPECT_TRUE(seen);
}

}  // namespace
