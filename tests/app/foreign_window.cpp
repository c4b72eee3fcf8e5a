#include "app/foreign_window.h"

#include <X11/Xlib.h>

namespace moxu::test {

bool destroy_foreign_window(unsigned long id) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XDestroyWindow(display, Window(id));
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

}  // namespace moxu::test
