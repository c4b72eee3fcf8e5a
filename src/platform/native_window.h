#pragma once

// Our own windows: the full-screen selection overlay, its toolbars and tooltip, and the OCR
// progress popup. Each window is painted through Cairo by its handler and belongs to the thread
// that created it; that thread runs the event loop of its windows (the overlay's on the main
// thread, the popup's on its own thread). Every call here is made on that thread.
//
// The event loop is the thread's GLib main context: the default one on the main thread, so
// that while the overlay runs, GTK windows, the tray and the idle and timeout callbacks other
// threads post run too, and any loop of that context (a GTK dialog's) serves these windows.
// Another thread uses its thread-default context, or a private one when it has none.

#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/input_types.h"

namespace moxu::platform {

enum class WindowKind {
    // Covers the given rectangle above everything and takes the keyboard and the pointer while
    // it is open (the selection overlay). Windows of the same thread (its toolbars) still get
    // their own clicks. On X11 it is outside any window manager's control and holds both by
    // grabs; under Wayland it is one full-screen toolkit window per monitor, which gets the
    // keyboard when the compositor gives it the focus (has_keyboard), and the popups of its
    // thread are drawn inside it.
    overlay,
    // A small window above the others that never takes the focus (toolbars, tooltip, popup).
    popup,
};

enum class MouseCursor { arrow, cross, size_all, size_nwse, size_nesw, size_ns, size_we, wait, hand };

struct WindowOptions {
    WindowKind kind = WindowKind::popup;
    int x = 0;
    int y = 0;
    int width = 1;
    int height = 1;
    std::string title;
    bool visible = true;
    // Clicks fall through to whatever lies below (the tooltip).
    bool mouse_transparent = false;
    // Rounded corners cut out of the window's shape (toolbars, tooltip); 0 keeps it square.
    int corner_radius = 0;
    // 0 to 1; a hint for the compositor, without one the window stays opaque.
    double opacity = 1.0;
    MouseCursor cursor = MouseCursor::arrow;
};

enum class MouseAction { press, release, move };
enum class MouseButton { none = 0, left = 1, middle = 2, right = 3, wheel_up = 4, wheel_down = 5 };

struct MouseEvent {
    MouseAction action = MouseAction::move;
    int x = 0;  // window coordinates
    int y = 0;
    MouseButton button = MouseButton::none;  // the button pressed or released
    uint32_t modifiers = 0;                  // Modifier bits
    bool left_down = false;                  // the left button was held before this event
};

struct KeyEvent {
    uint32_t keysym = 0;  // unshifted: Ctrl+Z and Ctrl+Shift+Z both give 'z'
    uint32_t modifiers = 0;
    bool pressed = true;
};

// What a window does with its events. Called on the window's thread from the event loop; a
// handler may close or create windows, and close its own.
class NativeWindowHandler {
public:
    virtual ~NativeWindowHandler() = default;
    // Draws the whole window; what it draws is shown in one step (no flicker).
    virtual void on_paint(cairo_t* cr, int width, int height) = 0;
    virtual void on_mouse(const MouseEvent&) {}
    virtual void on_key(const KeyEvent&) {}
    // Text typed, after the input method: UTF-8, one call per key press that produced text.
    // Like a Windows WM_CHAR it includes control characters: "\b", "\r", "\x1b", Ctrl+letter.
    virtual void on_text(std::string_view) {}
    // The window system asks the window to close; nothing happens unless the handler closes it.
    virtual void on_close_request() {}
};

class NativeWindow {
public:
    // Opens the window on the calling thread (with its connection to the display when it is the
    // thread's first window). On X11 an overlay holds the keyboard and pointer once this returns;
    // when another program keeps them it fails with "Cannot grab the keyboard" or "... pointer".
    // Under Wayland an overlay needs GTK on the main thread, and never grabs.
    static Result<std::unique_ptr<NativeWindow>> create(const WindowOptions& options, NativeWindowHandler& handler);

    ~NativeWindow();  // closes the window
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    WindowId id() const;
    bool is_open() const;
    int width() const;
    int height() const;
    // Whether key presses reach this window now: an X11 overlay by its grab, a Wayland overlay
    // while the compositor gives it the focus. Small windows never take the keyboard.
    bool has_keyboard() const;

    // Asks for a repaint at the end of the current loop turn; several requests paint once.
    void request_repaint();
    // Paints at once.
    void paint_now();

    void move(int x, int y);
    void resize(int width, int height);
    void show();
    void hide();
    void raise();
    void set_cursor(MouseCursor shape);
    void set_opacity(double opacity);

    // Destroys the window (and gives the grab back); the handler gets nothing more. The
    // thread's connection closes with its last window.
    void close();

    struct Impl;

private:
    explicit NativeWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One turn of the calling thread's event loop: handles what is ready in its main context (every
// pending window event among it), waiting up to `max_wait` for something, then paints what asked
// for it. Returns the number of window events handled.
size_t pump_native_events(std::chrono::milliseconds max_wait);

// Turns the thread's main context until `done` returns true (asked before the first wait and
// after every turn) or the thread has no open window left. Whatever else makes `done` true
// from another source of the context (an idle callback) ends it as well.
void run_native_event_loop(const std::function<bool()>& done);

// Open native windows of the calling thread.
size_t native_window_count();

}  // namespace moxu::platform
