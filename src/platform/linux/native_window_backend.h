#pragma once

// The window systems behind NativeWindow: Xlib windows on X11 (and for the small windows of
// other threads under XWayland), GTK windows for the overlay under Wayland, where an X11
// override-redirect window with grabs gets neither the keyboard nor the pointer.

#include <chrono>
#include <functional>
#include <memory>

#include "core/result.h"
#include "platform/native_window.h"

namespace moxu::platform {

class NativeWindowBackend {
public:
    virtual ~NativeWindowBackend() = default;
    virtual WindowId id() const = 0;
    virtual bool is_open() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual void request_repaint() = 0;
    virtual void paint_now() = 0;
    virtual void move(int x, int y) = 0;
    virtual void resize(int width, int height) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void raise() = 0;
    virtual void set_cursor(MouseCursor shape) = 0;
    virtual void set_opacity(double opacity) = 0;
    virtual void close() = 0;
    virtual bool has_keyboard() const = 0;
};

struct NativeWindow::Impl {
    std::unique_ptr<NativeWindowBackend> backend;
};

// Xlib + Cairo; the connection and event source are the calling thread's.
Result<std::unique_ptr<NativeWindowBackend>> create_x11_window(const WindowOptions& options,
                                                              NativeWindowHandler& handler);
size_t x11_pump_native_events(std::chrono::milliseconds max_wait);
void x11_run_native_event_loop(const std::function<bool()>& done);
size_t x11_native_window_count();

// GTK, main thread only: an overlay as one managed full-screen window per monitor (a layer-shell
// surface where the compositor has them), and the small windows opened while it is open drawn
// inside it at their place, since a Wayland client cannot place windows of its own.
bool gtk_windows_available();
bool gtk_overlay_open();
Result<std::unique_ptr<NativeWindowBackend>> create_gtk_window(const WindowOptions& options,
                                                              NativeWindowHandler& handler);
size_t gtk_native_window_count();
// Window events the GTK windows handled so far.
size_t gtk_native_events_handled();

}  // namespace moxu::platform
