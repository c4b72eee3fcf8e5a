// Native windows on Xlib, painted through cairo-xlib. All windows of one thread share that
// thread's connection (opened with its first window, closed with its last), so the overlay's
// grab, given with owner_events, still lets its toolbars receive their own clicks, and one
// event loop serves them all. That loop is a GLib main context: the connection is a source in
// it, so the main thread's windows run beside GTK's windows, the tray and the idle and timeout
// callbacks that other threads post, whichever loop of that context is turning.

#include "platform/native_window.h"

#include "platform/linux/native_window_backend.h"

#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_service_thread.h"
#include "platform/linux/x11_util.h"

#include <X11/Xatom.h>
#include <X11/Xlocale.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>

#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/text.h"

namespace moxu::platform {

struct ThreadContext;

struct X11Window {
    ThreadContext* context = nullptr;
    NativeWindowHandler* handler = nullptr;
    WindowKind kind = WindowKind::popup;
    Window xid = None;
    cairo_surface_t* surface = nullptr;
    cairo_surface_t* back = nullptr;  // client-side paint buffer, when the visual allows it
    XIC ic = nullptr;
    int width = 1;
    int height = 1;
    int corner_radius = 0;
    // The serial of our last map or unmap request. Override-redirect windows change only when we
    // ask, so a Map/UnmapNotify from before it is stale.
    unsigned long map_request = 0;
    bool mapped = false;
    bool dirty = true;
    bool grabbed = false;
};

using Impl = X11Window;

class X11NativeWindow final : public NativeWindowBackend {
public:
    explicit X11NativeWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
    ~X11NativeWindow() override { close(); }
    WindowId id() const override;
    bool is_open() const override;
    int width() const override;
    int height() const override;
    void request_repaint() override;
    void paint_now() override;
    void move(int x, int y) override;
    void resize(int width, int height) override;
    void show() override;
    void hide() override;
    void raise() override;
    void set_cursor(MouseCursor shape) override;
    void set_opacity(double opacity) override;
    void close() override;
    // An overlay holds the keyboard by its grab for as long as it is shown.
    bool has_keyboard() const override { return impl_ && impl_->grabbed; }

    std::unique_ptr<Impl> impl_;
};

// The connection as a source of the thread's main context.
struct XEventSource {
    GSource source;
    ThreadContext* context;
    gpointer fd_tag;
};

struct ThreadContext {
    x11::XDisplay display;
    XIM im = nullptr;
    x11::ModifierMasks masks;
    Atom wm_protocols = None;
    Atom wm_delete_window = None;
    std::map<MouseCursor, Cursor> cursors;
    std::vector<Impl*> windows;
    GMainContext* loop = nullptr;  // the main context whose turns serve these windows
    XEventSource* source = nullptr;
    size_t handled = 0;  // X events dispatched so far
    int pumping = 0;  // nested event-loop turns running on this thread
    bool lost = false;  // the server went away

    ~ThreadContext() {
        if (source) {
            g_source_destroy(&source->source);
            g_source_unref(&source->source);
        }
        if (loop) g_main_context_unref(loop);
        Display* d = display.get();
        if (!d) return;
        if (lost || display.broken()) {
            x11::abandon_lost_display(std::move(display));
            return;
        }
        for (auto& [shape, cursor] : cursors) XFreeCursor(d, cursor);
        if (im) XCloseIM(im);
        XSync(d, False);
    }

    Impl* find(Window xid) const {
        for (Impl* w : windows)
            if (w->xid == xid) return w;
        return nullptr;
    }
};

namespace {

thread_local std::unique_ptr<ThreadContext> t_context;

void apply_rounded_shape(Display* d, Impl& w);
void attach_source(ThreadContext& ctx);

// The main thread's windows live in the default main context, beside GTK and everything posted
// to it; another thread's in the context it made its own, or else in a private one that only
// its event loop turns.
GMainContext* loop_context_of_this_thread() {
    if (GMainContext* own = g_main_context_get_thread_default()) return g_main_context_ref(own);
    if (::gettid() == ::getpid()) return g_main_context_ref(g_main_context_default());
    return g_main_context_new();
}

Result<ThreadContext*> acquire_context() {
    if (t_context) return t_context.get();
    auto display = x11::XDisplay::open();
    if (!display) return fail(std::move(display).error());
    auto ctx = std::make_unique<ThreadContext>();
    ctx->display = std::move(*display);
    Display* d = ctx->display.get();
    ctx->masks = x11::modifier_masks(d);
    ctx->wm_protocols = x11::intern_atom(d, "WM_PROTOCOLS");
    ctx->wm_delete_window = x11::intern_atom(d, "WM_DELETE_WINDOW");
    // The input method turns key presses into text (dead keys, compose, the user's IM); without
    // one we translate keysyms ourselves.
    XSetLocaleModifiers("");
    ctx->im = XOpenIM(d, nullptr, nullptr, nullptr);
    if (!ctx->im) LOG_DEBUG("No X input method; typed text comes from keysyms");
    ctx->loop = loop_context_of_this_thread();
    attach_source(*ctx);
    t_context = std::move(ctx);
    return t_context.get();
}

void release_context_if_idle() {
    if (t_context && t_context->windows.empty() && t_context->pumping == 0) t_context.reset();
}

Cursor cursor_for(ThreadContext& ctx, MouseCursor shape) {
    auto it = ctx.cursors.find(shape);
    if (it != ctx.cursors.end()) return it->second;
    unsigned glyph = XC_left_ptr;
    switch (shape) {
        case MouseCursor::arrow: glyph = XC_left_ptr; break;
        case MouseCursor::cross: glyph = XC_crosshair; break;
        case MouseCursor::size_all: glyph = XC_fleur; break;
        case MouseCursor::size_nwse: glyph = XC_bottom_right_corner; break;
        case MouseCursor::size_nesw: glyph = XC_bottom_left_corner; break;
        case MouseCursor::size_ns: glyph = XC_sb_v_double_arrow; break;
        case MouseCursor::size_we: glyph = XC_sb_h_double_arrow; break;
        case MouseCursor::wait: glyph = XC_watch; break;
        case MouseCursor::hand: glyph = XC_hand2; break;
    }
    const Cursor cursor = XCreateFontCursor(ctx.display.get(), glyph);
    ctx.cursors[shape] = cursor;
    return cursor;
}

// What a key gives as text when no input method does it: Latin-1 and Unicode keysyms map to
// their code point, the editing keys to the control characters a Windows WM_CHAR carries.
std::string keysym_text(KeySym keysym, bool control) {
    uint32_t cp = 0;
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
        cp = uint32_t(keysym);
    else if ((keysym & 0xff000000) == 0x01000000)
        cp = uint32_t(keysym & 0x00ffffff);
    else if (keysym == XK_BackSpace)
        cp = 8;
    else if (keysym == XK_Tab)
        cp = 9;
    else if (keysym == XK_Return || keysym == XK_KP_Enter)
        cp = 13;
    else if (keysym == XK_Escape)
        cp = 27;
    if (cp == 0 || cp > 0x10FFFF) return {};
    if (control && cp < 0x80 && ((cp >= '@' && cp <= '_') || (cp >= 'a' && cp <= 'z'))) cp &= 0x1f;
    std::string out;
    append_utf8(out, cp);
    return out;
}

std::string key_text(Impl& w, XKeyEvent& event) {
    const bool control = (event.state & ControlMask) != 0;
    if (w.ic) {
        std::string buffer(64, '\0');
        KeySym keysym = NoSymbol;
        int status = 0;
        int len = Xutf8LookupString(w.ic, &event, buffer.data(), int(buffer.size()), &keysym, &status);
        if (status == XBufferOverflow) {
            buffer.resize(size_t(len));
            len = Xutf8LookupString(w.ic, &event, buffer.data(), int(buffer.size()), &keysym, &status);
        }
        if ((status == XLookupChars || status == XLookupBoth) && len > 0) {
            buffer.resize(size_t(len));
            // Outside a UTF-8 locale the input method hands back "?" (or other bytes) for what its
            // charset lacks; the keysym still says which character it was.
            const std::string from_keysym = status == XLookupBoth ? keysym_text(keysym, control) : std::string();
            if (is_valid_utf8(buffer) &&
                (buffer.find('?') == std::string::npos || from_keysym.empty() || from_keysym == buffer))
                return buffer;
            return from_keysym.empty() ? buffer : from_keysym;
        }
        if (status == XLookupKeySym) return keysym_text(keysym, control);
        return {};
    }
    char latin[32];
    KeySym keysym = NoSymbol;
    XLookupString(&event, latin, sizeof(latin), &keysym, nullptr);
    return keysym_text(keysym, control);
}

MouseButton button_of(unsigned button) {
    switch (button) {
        case Button1: return MouseButton::left;
        case Button2: return MouseButton::middle;
        case Button3: return MouseButton::right;
        case Button4: return MouseButton::wheel_up;
        case Button5: return MouseButton::wheel_down;
        default: return MouseButton::none;
    }
}

// On the usual 24-bit true-colour visual Cairo's RGB24 pixels are the server's own format, so
// the window is painted into a client-side buffer and sent with one XPutImage. (Cairo's X
// backend, fed an image surface as a source, keeps a small record per upload that it never
// frees.)
bool paint_through_image(Impl& w) {
    Display* d = w.context->display.get();
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    if (DefaultDepth(d, screen) != 24 || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
        visual->blue_mask != 0xff)
        return false;
    if (w.back && (cairo_image_surface_get_width(w.back) != w.width || cairo_image_surface_get_height(w.back) != w.height)) {
        cairo_surface_destroy(w.back);
        w.back = nullptr;
    }
    if (!w.back) {
        w.back = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w.width, w.height);
        if (cairo_surface_status(w.back) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(w.back);
            w.back = nullptr;
            return false;
        }
    }
    cairo_t* cr = cairo_create(w.back);
    w.handler->on_paint(cr, w.width, w.height);
    cairo_destroy(cr);
    cairo_surface_flush(w.back);

    XImage image{};
    image.width = w.width;
    image.height = w.height;
    image.format = ZPixmap;
    image.data = reinterpret_cast<char*>(cairo_image_surface_get_data(w.back));
    const uint16_t probe = 1;
    image.byte_order = *reinterpret_cast<const uint8_t*>(&probe) == 1 ? LSBFirst : MSBFirst;
    image.bitmap_unit = 32;
    image.bitmap_bit_order = image.byte_order;
    image.bitmap_pad = 32;
    image.depth = 24;
    image.bytes_per_line = cairo_image_surface_get_stride(w.back);
    image.bits_per_pixel = 32;
    image.red_mask = visual->red_mask;
    image.green_mask = visual->green_mask;
    image.blue_mask = visual->blue_mask;
    if (!XInitImage(&image)) return false;
    XPutImage(d, w.xid, DefaultGC(d, screen), &image, 0, 0, 0, 0, unsigned(w.width), unsigned(w.height));
    return true;
}

void paint(Impl& w) {
    w.dirty = false;
    if (!w.mapped || !w.surface) return;
    if (paint_through_image(w)) return;
    cairo_t* cr = cairo_create(w.surface);
    // Everything is drawn into an off-screen group and shown in one copy.
    cairo_push_group(cr);
    w.handler->on_paint(cr, w.width, w.height);
    cairo_pop_group_to_source(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(w.surface);
}

void paint_dirty(ThreadContext& ctx) {
    std::vector<Window> dirty;
    for (Impl* w : ctx.windows)
        if (w->dirty && w->mapped) dirty.push_back(w->xid);
    for (Window xid : dirty)
        if (Impl* w = ctx.find(xid)) paint(*w);
}

void dispatch(ThreadContext& ctx, XEvent& event) {
    Display* d = ctx.display.get();
    if (event.type == MappingNotify) {
        // Typing tools and layout switches remap keys; lookups must see the new map.
        XRefreshKeyboardMapping(&event.xmapping);
        if (event.xmapping.request == MappingModifier) ctx.masks = x11::modifier_masks(d);
        return;
    }
    if (XFilterEvent(&event, None)) return;
    Impl* w = ctx.find(event.xany.window);
    if (!w) return;
    const Window xid = w->xid;
    NativeWindowHandler* handler = w->handler;
    switch (event.type) {
        case Expose:
            if (event.xexpose.count == 0) w->dirty = true;
            break;
        case MapNotify:
            if (event.xany.serial < w->map_request) break;
            w->mapped = true;
            w->dirty = true;
            break;
        case UnmapNotify:
            // A hide's UnmapNotify still queued when the window was shown again (a dialog opened
            // and closed in one turn) must not mark it hidden: it would never paint again.
            if (event.xany.serial < w->map_request) break;
            w->mapped = false;
            break;
        case ConfigureNotify:
            if (event.xconfigure.width != w->width || event.xconfigure.height != w->height) {
                w->width = event.xconfigure.width;
                w->height = event.xconfigure.height;
                cairo_xlib_surface_set_size(w->surface, w->width, w->height);
                apply_rounded_shape(d, *w);
                w->dirty = true;
            }
            break;
        case FocusIn:
            if (w->ic) XSetICFocus(w->ic);
            break;
        case FocusOut:
            if (w->ic) XUnsetICFocus(w->ic);
            break;
        case ButtonPress:
        case ButtonRelease: {
            MouseEvent m;
            m.action = event.type == ButtonPress ? MouseAction::press : MouseAction::release;
            m.x = event.xbutton.x;
            m.y = event.xbutton.y;
            m.button = button_of(event.xbutton.button);
            m.modifiers = x11::from_x_modifiers(event.xbutton.state, ctx.masks);
            m.left_down = (event.xbutton.state & Button1Mask) != 0;
            handler->on_mouse(m);
            break;
        }
        case MotionNotify: {
            // Only the latest of a run of moves matters; stop at anything else so that a release
            // is never reported before the move that came ahead of it.
            while (XEventsQueued(d, QueuedAlready) > 0) {
                XEvent next;
                XPeekEvent(d, &next);
                if (next.type != MotionNotify || next.xmotion.window != xid) break;
                XNextEvent(d, &event);
            }
            MouseEvent m;
            m.action = MouseAction::move;
            m.x = event.xmotion.x;
            m.y = event.xmotion.y;
            m.modifiers = x11::from_x_modifiers(event.xmotion.state, ctx.masks);
            m.left_down = (event.xmotion.state & Button1Mask) != 0;
            handler->on_mouse(m);
            break;
        }
        case KeyPress: {
            KeyEvent k;
            k.keysym = uint32_t(XLookupKeysym(&event.xkey, 0));
            k.modifiers = x11::from_x_modifiers(event.xkey.state, ctx.masks);
            k.pressed = true;
            const std::string text = key_text(*w, event.xkey);
            handler->on_key(k);
            // The key handler may have closed the window.
            if (!text.empty() && ctx.find(xid)) handler->on_text(text);
            break;
        }
        case KeyRelease: {
            KeyEvent k;
            k.keysym = uint32_t(XLookupKeysym(&event.xkey, 0));
            k.modifiers = x11::from_x_modifiers(event.xkey.state, ctx.masks);
            k.pressed = false;
            handler->on_key(k);
            break;
        }
        case ClientMessage:
            if (event.xclient.message_type == ctx.wm_protocols &&
                Atom(event.xclient.data.l[0]) == ctx.wm_delete_window)
                handler->on_close_request();
            break;
        default:
            break;
    }
}

// Waits for the window's MapNotify, leaving every other event queued for the loop. Gives up
// after a few seconds or when the connection dies, so it can never hang.
bool wait_for_map(ThreadContext& ctx, Window xid) {
    Display* d = ctx.display.get();
    struct Match {
        Window xid;
    } match{xid};
    const auto is_map = [](Display*, XEvent* e, XPointer arg) -> Bool {
        return e->type == MapNotify && e->xmap.window == reinterpret_cast<Match*>(arg)->xid;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    XFlush(d);
    while (!ctx.display.broken() && std::chrono::steady_clock::now() < deadline) {
        XEvent event;
        if (XCheckIfEvent(d, &event, is_map, reinterpret_cast<XPointer>(&match))) return true;
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        poll(&pfd, 1, 50);
    }
    return false;
}

// Another client's grab (a menu held open) usually ends within moments; there is no event
// that says so, hence the short retries.
template <typename F>
bool grab_with_retries(F grab) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (grab() == GrabSuccess) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The window's outline as a rounded rectangle: a one-bit mask of four quarter circles and two
// bars.
void apply_rounded_shape(Display* d, Impl& w) {
    if (w.corner_radius <= 0) return;
    int shape_event = 0;
    int shape_error = 0;
    if (!XShapeQueryExtension(d, &shape_event, &shape_error)) return;
    const unsigned width = unsigned(w.width);
    const unsigned height = unsigned(w.height);
    const unsigned r = std::min<unsigned>(unsigned(w.corner_radius), std::min(width, height) / 2);
    const unsigned dia = 2 * r;
    const Pixmap mask = XCreatePixmap(d, w.xid, width, height, 1);
    GC gc = XCreateGC(d, mask, 0, nullptr);
    XSetForeground(d, gc, 0);
    XFillRectangle(d, mask, gc, 0, 0, width, height);
    XSetForeground(d, gc, 1);
    XFillRectangle(d, mask, gc, int(r), 0, width - dia, height);
    XFillRectangle(d, mask, gc, 0, int(r), width, height - dia);
    const int right = int(width - dia);
    const int bottom = int(height - dia);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{right, 0}, std::pair{0, bottom}, std::pair{right, bottom}})
        XFillArc(d, mask, gc, x, y, dia, dia, 0, 360 * 64);
    XFreeGC(d, gc);
    XShapeCombineMask(d, w.xid, ShapeBounding, 0, 0, mask, ShapeSet);
    XFreePixmap(d, mask);
}

void set_opacity_property(Display* d, Window xid, double opacity) {
    const Atom atom = x11::intern_atom(d, "_NET_WM_WINDOW_OPACITY");
    if (opacity >= 1.0) {
        XDeleteProperty(d, xid, atom);
        return;
    }
    const unsigned long value = static_cast<unsigned long>(std::clamp(opacity, 0.0, 1.0) * 0xffffffffu);
    XChangeProperty(d, xid, atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
}

// Releases a window and its resources and takes it off its thread's list. On a lost connection
// the X calls do nothing, and the client-side resources are still freed.
void close_window(Impl& w) {
    ThreadContext* ctx = w.context;
    Display* d = ctx->display.get();
    if (w.grabbed) {
        XUngrabPointer(d, CurrentTime);
        XUngrabKeyboard(d, CurrentTime);
    }
    if (w.ic) XDestroyIC(w.ic);
    if (w.surface) {
        cairo_surface_finish(w.surface);
        cairo_surface_destroy(w.surface);
    }
    if (w.back) cairo_surface_destroy(w.back);
    w.back = nullptr;
    XDestroyWindow(d, w.xid);
    XSync(d, False);
    auto& list = ctx->windows;
    list.erase(std::remove(list.begin(), list.end(), &w), list.end());
    w.xid = None;
    w.ic = nullptr;
    w.surface = nullptr;
    w.mapped = false;
}

// Whether the connection has something for us without waiting: events Xlib has read already
// (a round trip reads them off the socket, which then stays quiet), or a window to paint.
bool has_work(ThreadContext& ctx) {
    if (XEventsQueued(ctx.display.get(), QueuedAlready) > 0) return true;
    for (const Impl* w : ctx.windows)
        if (w->dirty && w->mapped) return true;
    return false;
}

// Handles every event that has arrived and paints what asked for it. Last of all it may free the
// thread's context (its last window closed), so the caller touches nothing afterwards.
void serve(ThreadContext& ctx, GIOCondition condition) {
    Display* d = ctx.display.get();
    ++ctx.pumping;
    bool failed = ctx.display.broken() || (condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) != 0;
    while (!failed && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        dispatch(ctx, event);
        ++ctx.handled;
        failed = ctx.display.broken();
    }
    if (failed) {
        // The server is gone, and the windows with it. Closing them ends every event loop of
        // this thread instead of leaving it spinning on a dead connection.
        LOG_WARN("X connection lost; closing {} native window(s)", ctx.windows.size());
        ctx.lost = true;
        if (ctx.source && ctx.source->fd_tag) {
            g_source_remove_unix_fd(&ctx.source->source, ctx.source->fd_tag);
            ctx.source->fd_tag = nullptr;
        }
        while (!ctx.windows.empty()) close_window(*ctx.windows.front());
    } else {
        paint_dirty(ctx);
        XFlush(d);
    }
    --ctx.pumping;
    release_context_if_idle();
}

gboolean source_prepare(GSource* source, gint* timeout) {
    ThreadContext& ctx = *reinterpret_cast<XEventSource*>(source)->context;
    *timeout = -1;
    if (ctx.lost) return FALSE;
    if (ctx.display.broken()) return TRUE;
    // What was asked since the last turn reaches the server before the context sleeps.
    XFlush(ctx.display.get());
    return has_work(ctx);
}

gboolean source_check(GSource* source) {
    auto* x = reinterpret_cast<XEventSource*>(source);
    ThreadContext& ctx = *x->context;
    if (ctx.lost) return FALSE;
    if (ctx.display.broken()) return TRUE;
    if (x->fd_tag && g_source_query_unix_fd(source, x->fd_tag) != 0) return TRUE;
    return has_work(ctx);
}

gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* x = reinterpret_cast<XEventSource*>(source);
    const GIOCondition condition = x->fd_tag ? g_source_query_unix_fd(source, x->fd_tag) : GIOCondition(0);
    serve(*x->context, condition);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs g_source_funcs = {source_prepare, source_check, source_dispatch, nullptr, nullptr, nullptr};

void attach_source(ThreadContext& ctx) {
    GSource* source = g_source_new(&g_source_funcs, sizeof(XEventSource));
    auto* x = reinterpret_cast<XEventSource*>(source);
    x->context = &ctx;
    x->fd_tag = g_source_add_unix_fd(source, ctx.display.fd(), GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP));
    g_source_set_name(source, "native windows");
    // Not recursive: a handler that runs a nested loop (a dialog, with these windows hidden)
    // finds the connection's further events queued when it returns.
    g_source_attach(source, ctx.loop);
    ctx.source = x;
}

}  // namespace

Result<std::unique_ptr<NativeWindowBackend>> create_x11_window(const WindowOptions& options,
                                                              NativeWindowHandler& handler) {
    MOXU_TRY_ASSIGN(ThreadContext * ctx, acquire_context());
    Display* d = ctx->display.get();
    const int screen = DefaultScreen(d);

    auto impl = std::make_unique<Impl>();
    impl->context = ctx;
    impl->handler = &handler;
    impl->kind = options.kind;
    impl->width = std::max(1, options.width);
    impl->height = std::max(1, options.height);
    impl->corner_radius = std::max(0, options.corner_radius);

    long event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                      PointerMotionMask | StructureNotifyMask | FocusChangeMask;
    XSetWindowAttributes attrs{};
    // Neither kind is managed: the overlay must cover everything exactly, and the small windows
    // must stay above it and never take the focus, with or without a window manager.
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(d, screen);
    attrs.event_mask = event_mask;
    attrs.cursor = cursor_for(*ctx, options.cursor);
    int create_error = 0;
    {
        x11::ErrorTrap trap(d);
        impl->xid = XCreateWindow(d, DefaultRootWindow(d), options.x, options.y, unsigned(impl->width),
                                  unsigned(impl->height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel | CWEventMask | CWCursor, &attrs);
        create_error = trap.sync();
    }
    if (create_error != 0 || impl->xid == None) {
        Error error = Error(x11::error_text(d, create_error), create_error).context("Cannot create the window");
        release_context_if_idle();
        return fail(std::move(error));
    }
    const Window xid = impl->xid;

    XStoreName(d, xid, options.title.c_str());
    XChangeProperty(d, xid, x11::intern_atom(d, "_NET_WM_NAME"), x11::intern_atom(d, "UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(options.title.data()),
                    int(options.title.size()));
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = options.kind == WindowKind::overlay ? True : False;
    XSetWMHints(d, xid, &hints);
    Atom protocols[] = {ctx->wm_delete_window};
    XSetWMProtocols(d, xid, protocols, 1);
    set_opacity_property(d, xid, options.opacity);
    if (options.mouse_transparent) {
        int shape_event = 0;
        int shape_error = 0;
        if (XShapeQueryExtension(d, &shape_event, &shape_error))
            XShapeCombineRectangles(d, xid, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }

    apply_rounded_shape(d, *impl);

    if (ctx->im) {
        impl->ic = XCreateIC(ctx->im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, xid,
                             XNFocusWindow, xid, nullptr);
        if (impl->ic) {
            long im_events = 0;
            XGetICValues(impl->ic, XNFilterEvents, &im_events, nullptr);
            XSelectInput(d, xid, event_mask | im_events);
        }
    }
    impl->surface = cairo_xlib_surface_create(d, xid, DefaultVisual(d, screen), impl->width, impl->height);

    ctx->windows.push_back(impl.get());
    auto window = std::make_unique<X11NativeWindow>(std::move(impl));

    if (options.visible || options.kind == WindowKind::overlay) {
        window->impl_->map_request = NextRequest(d);
        XMapRaised(d, xid);
        window->impl_->mapped = wait_for_map(*ctx, xid);
    }
    if (options.kind == WindowKind::overlay) {
        XSetInputFocus(d, xid, RevertToParent, CurrentTime);
        if (window->impl_->ic) XSetICFocus(window->impl_->ic);
        const bool keyboard = grab_with_retries(
            [&] { return XGrabKeyboard(d, xid, True, GrabModeAsync, GrabModeAsync, CurrentTime); });
        if (!keyboard) {
            window->close();
            return fail("Cannot grab the keyboard");
        }
        window->impl_->grabbed = true;
        const bool pointer = grab_with_retries([&] {
            return XGrabPointer(d, xid, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                                GrabModeAsync, None, None, CurrentTime);
        });
        if (!pointer) {
            window->close();
            return fail("Cannot grab the pointer");
        }
    }
    XFlush(d);
    return std::unique_ptr<NativeWindowBackend>(std::move(window));
}

WindowId X11NativeWindow::id() const { return impl_ ? WindowId(impl_->xid) : 0; }
bool X11NativeWindow::is_open() const { return impl_ && impl_->xid != None; }
int X11NativeWindow::width() const { return impl_ ? impl_->width : 0; }
int X11NativeWindow::height() const { return impl_ ? impl_->height : 0; }

void X11NativeWindow::request_repaint() {
    if (is_open()) impl_->dirty = true;
}

void X11NativeWindow::paint_now() {
    if (!is_open()) return;
    paint(*impl_);
    XFlush(impl_->context->display.get());
}

void X11NativeWindow::move(int x, int y) {
    if (!is_open()) return;
    XMoveWindow(impl_->context->display.get(), impl_->xid, x, y);
}

void X11NativeWindow::resize(int width, int height) {
    if (!is_open()) return;
    impl_->width = std::max(1, width);
    impl_->height = std::max(1, height);
    XResizeWindow(impl_->context->display.get(), impl_->xid, unsigned(impl_->width), unsigned(impl_->height));
    cairo_xlib_surface_set_size(impl_->surface, impl_->width, impl_->height);
    apply_rounded_shape(impl_->context->display.get(), *impl_);
    impl_->dirty = true;
}

void X11NativeWindow::show() {
    if (!is_open() || impl_->mapped) return;
    Display* d = impl_->context->display.get();
    impl_->map_request = NextRequest(d);
    XMapRaised(d, impl_->xid);
    impl_->mapped = wait_for_map(*impl_->context, impl_->xid);
    impl_->dirty = true;
    // Hiding an overlay gave its grab back (a dialog of another toolkit needed the input); it
    // takes it again when shown.
    if (impl_->kind == WindowKind::overlay && impl_->mapped) {
        const Window xid = impl_->xid;
        XSetInputFocus(d, xid, RevertToParent, CurrentTime);
        if (impl_->ic) XSetICFocus(impl_->ic);
        const bool keyboard =
            grab_with_retries([&] { return XGrabKeyboard(d, xid, True, GrabModeAsync, GrabModeAsync, CurrentTime); });
        const bool pointer = grab_with_retries([&] {
            return XGrabPointer(d, xid, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                                GrabModeAsync, None, None, CurrentTime);
        });
        impl_->grabbed = keyboard || pointer;
        XFlush(d);
    }
}

void X11NativeWindow::hide() {
    if (!is_open()) return;
    Display* d = impl_->context->display.get();
    if (impl_->grabbed) {
        XUngrabPointer(d, CurrentTime);
        XUngrabKeyboard(d, CurrentTime);
        impl_->grabbed = false;
    }
    impl_->map_request = NextRequest(d);
    XUnmapWindow(d, impl_->xid);
    impl_->mapped = false;
    XFlush(d);
}

void X11NativeWindow::raise() {
    if (!is_open()) return;
    XRaiseWindow(impl_->context->display.get(), impl_->xid);
}

void X11NativeWindow::set_cursor(MouseCursor shape) {
    if (!is_open()) return;
    XDefineCursor(impl_->context->display.get(), impl_->xid, cursor_for(*impl_->context, shape));
}

void X11NativeWindow::set_opacity(double opacity) {
    if (!is_open()) return;
    set_opacity_property(impl_->context->display.get(), impl_->xid, opacity);
}

void X11NativeWindow::close() {
    if (!is_open()) return;
    close_window(*impl_);
    release_context_if_idle();
}

size_t x11_pump_native_events(std::chrono::milliseconds max_wait) {
    ThreadContext* ctx = t_context.get();
    if (!ctx) return 0;
    ++ctx->pumping;
    GMainContext* loop = g_main_context_ref(ctx->loop);
    const size_t before = ctx->handled;
    // The wait is bounded by a timer of our own in the same context.
    GSource* timer = nullptr;
    if (max_wait.count() > 0) {
        timer = g_timeout_source_new(guint(max_wait.count()));
        g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, loop);
    }
    g_main_context_iteration(loop, timer != nullptr);
    if (timer) {
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    // What another source of the turn asked for is painted now, not at the next turn.
    if (!ctx->lost && !ctx->display.broken()) {
        paint_dirty(*ctx);
        XFlush(ctx->display.get());
    }
    const size_t handled = ctx->handled - before;
    g_main_context_unref(loop);
    --ctx->pumping;
    release_context_if_idle();
    return handled;
}

void x11_run_native_event_loop(const std::function<bool()>& done) {
    ThreadContext* ctx = t_context.get();
    if (!ctx) return;
    ++ctx->pumping;
    GMainContext* loop = g_main_context_ref(ctx->loop);
    while (!done() && !ctx->windows.empty()) g_main_context_iteration(loop, TRUE);
    g_main_context_unref(loop);
    --ctx->pumping;
    release_context_if_idle();
}

size_t x11_native_window_count() { return t_context ? t_context->windows.size() : 0; }

}  // namespace moxu::platform
