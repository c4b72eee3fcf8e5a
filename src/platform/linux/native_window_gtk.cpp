// The overlay under Wayland: managed GTK windows, one full-screen window per monitor (or a
// layer-shell surface above everything where the compositor has them), which the compositor
// gives the keyboard as it gives any window it focuses. No grabs: a Wayland client cannot take
// the keyboard or the pointer from others.
//
// The toolbars and the tooltip are placed by the program beside the selection; a Wayland client
// cannot place windows of its own, so while the overlay is open the small windows of the main
// thread are drawn inside it and get the clicks that land on them.

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#ifdef MOXU_HAVE_GTK_LAYER_SHELL
#include <gtk-layer-shell.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "platform/linux/native_window_backend.h"

namespace moxu::platform {

namespace {

bool on_main_thread() { return ::gettid() == ::getpid(); }

size_t g_events = 0;
size_t g_windows = 0;
WindowId g_next_id = WindowId(1) << 40;

const char* cursor_name(MouseCursor shape) {
    switch (shape) {
        case MouseCursor::arrow: return "default";
        case MouseCursor::cross: return "crosshair";
        case MouseCursor::size_all: return "move";
        case MouseCursor::size_nwse: return "nwse-resize";
        case MouseCursor::size_nesw: return "nesw-resize";
        case MouseCursor::size_ns: return "ns-resize";
        case MouseCursor::size_we: return "ew-resize";
        case MouseCursor::wait: return "wait";
        case MouseCursor::hand: return "pointer";
    }
    return "default";
}

uint32_t modifiers_of(guint state) {
    uint32_t m = 0;
    if (state & GDK_SHIFT_MASK) m |= kModShift;
    if (state & GDK_CONTROL_MASK) m |= kModControl;
    if (state & GDK_MOD1_MASK) m |= kModAlt;
    if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) m |= kModSuper;
    return m;
}

// What a key gives as text when the input method gives none: the editing keys' control
// characters and Ctrl+letter, as a Windows WM_CHAR carries them.
std::string key_text(guint keyval, bool control) {
    uint32_t cp = 0;
    switch (keyval) {
        case GDK_KEY_BackSpace: cp = 8; break;
        case GDK_KEY_Tab: cp = 9; break;
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter: cp = 13; break;
        case GDK_KEY_Escape: cp = 27; break;
        default: cp = gdk_keyval_to_unicode(keyval); break;
    }
    if (cp == 0 || cp > 0x10FFFF) return {};
    if (control && cp < 0x80 && ((cp >= '@' && cp <= '_') || (cp >= 'a' && cp <= 'z'))) cp &= 0x1f;
    std::string out;
    append_utf8(out, cp);
    return out;
}

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

class EmbeddedPopup;

// The overlay's windows and the popups drawn in them. Kept apart from the backend object so
// that signal handlers never reach a freed window: they hold a reference while they run.
class OverlayCore : public std::enable_shared_from_this<OverlayCore> {
public:
    struct Surface {
        GtkWidget* window = nullptr;
        Area area;  // desktop coordinates
        OverlayCore* core = nullptr;
    };

    NativeWindowHandler* handler = nullptr;
    Area rect;  // desktop coordinates of the overlay's window coordinates' origin and size
    std::vector<std::unique_ptr<Surface>> surfaces;
    std::vector<EmbeddedPopup*> popups;  // bottom to top
    GtkIMContext* im = nullptr;
    std::string committed;
    MouseCursor cursor = MouseCursor::cross;
    MouseCursor shown_cursor = MouseCursor::cross;
    void* press_target = nullptr;  // where the pressed button's events go until it is released
    int focused = 0;
    bool visible = true;
    bool open = true;
    WindowId id = 0;

    ~OverlayCore() { destroy(); }

    void queue_draw() {
        for (auto& s : surfaces) gtk_widget_queue_draw(s->window);
    }
    void destroy();
    void apply_cursor(MouseCursor shape) {
        shown_cursor = shape;
        for (auto& s : surfaces) {
            GdkWindow* w = gtk_widget_get_window(s->window);
            if (!w) continue;
            GdkCursor* c = gdk_cursor_new_from_name(gtk_widget_get_display(s->window), cursor_name(shape));
            gdk_window_set_cursor(w, c);
            if (c) g_object_unref(c);
        }
    }
    EmbeddedPopup* popup_at(int x, int y);
    bool has_popup(void* p) const {
        return std::find(popups.begin(), popups.end(), static_cast<EmbeddedPopup*>(p)) != popups.end();
    }
    void route_mouse(MouseEvent e, int desktop_x, int desktop_y);
};

OverlayCore* g_overlay = nullptr;

class EmbeddedPopup final : public NativeWindowBackend {
public:
    EmbeddedPopup(std::shared_ptr<OverlayCore> core, const WindowOptions& o, NativeWindowHandler& handler)
        : core_(std::move(core)), handler_(&handler) {
        area_ = {o.x, o.y, std::max(1, o.width), std::max(1, o.height)};
        visible_ = o.visible;
        mouse_transparent_ = o.mouse_transparent;
        corner_radius_ = std::max(0, o.corner_radius);
        opacity_ = std::clamp(o.opacity, 0.0, 1.0);
        cursor_ = o.cursor;
        id_ = g_next_id++;
        core_->popups.push_back(this);
        ++g_windows;
        if (visible_) core_->queue_draw();
    }
    ~EmbeddedPopup() override { close(); }

    WindowId id() const override { return open_ ? id_ : 0; }
    bool is_open() const override { return open_ && core_->open; }
    int width() const override { return area_.width; }
    int height() const override { return area_.height; }
    void request_repaint() override { redraw(); }
    void paint_now() override { redraw(); }
    void move(int x, int y) override {
        area_.x = x;
        area_.y = y;
        redraw();
    }
    void resize(int w, int h) override {
        area_.width = std::max(1, w);
        area_.height = std::max(1, h);
        redraw();
    }
    void show() override {
        visible_ = true;
        redraw();
    }
    void hide() override {
        if (!visible_) return;
        visible_ = false;
        if (open_ && core_->open) core_->queue_draw();
    }
    void raise() override {
        if (!open_) return;
        auto& list = core_->popups;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        list.push_back(this);
        redraw();
    }
    void set_cursor(MouseCursor shape) override {
        cursor_ = shape;
        if (open_ && core_->open && core_->shown_cursor != shape && hovered_) core_->apply_cursor(shape);
    }
    void set_opacity(double opacity) override {
        opacity_ = std::clamp(opacity, 0.0, 1.0);
        redraw();
    }
    void close() override {
        if (!open_) return;
        open_ = false;
        auto& list = core_->popups;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        if (core_->press_target == this) core_->press_target = nullptr;
        --g_windows;
        if (core_->open && visible_) core_->queue_draw();
    }
    bool has_keyboard() const override { return false; }

    void paint(cairo_t* cr) {
        if (!visible_) return;
        cairo_save(cr);
        cairo_translate(cr, area_.x - core_->rect.x, area_.y - core_->rect.y);
        const double r = std::min<double>(corner_radius_, std::min(area_.width, area_.height) / 2.0);
        if (r > 0) {
            const double w = area_.width, h = area_.height;
            cairo_new_sub_path(cr);
            cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
            cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
            cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
            cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
            cairo_close_path(cr);
        } else {
            cairo_rectangle(cr, 0, 0, area_.width, area_.height);
        }
        cairo_clip(cr);
        cairo_push_group(cr);
        handler_->on_paint(cr, area_.width, area_.height);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, opacity_);
        cairo_restore(cr);
    }

    bool takes_clicks_at(int x, int y) const { return open_ && visible_ && !mouse_transparent_ && area_.contains(x, y); }
    const Area& area() const { return area_; }
    NativeWindowHandler* handler() const { return handler_; }
    MouseCursor cursor() const { return cursor_; }
    bool hovered_ = false;

private:
    void redraw() {
        if (open_ && visible_ && core_->open) core_->queue_draw();
    }

    std::shared_ptr<OverlayCore> core_;
    NativeWindowHandler* handler_;
    Area area_;
    WindowId id_ = 0;
    double opacity_ = 1.0;
    int corner_radius_ = 0;
    MouseCursor cursor_ = MouseCursor::arrow;
    bool visible_ = true;
    bool mouse_transparent_ = false;
    bool open_ = true;
};

EmbeddedPopup* OverlayCore::popup_at(int x, int y) {
    for (auto it = popups.rbegin(); it != popups.rend(); ++it)
        if ((*it)->takes_clicks_at(x, y)) return *it;
    return nullptr;
}

void OverlayCore::route_mouse(MouseEvent e, int dx, int dy) {
    auto keep = shared_from_this();
    void* target = press_target;
    if (target && target != this && !has_popup(target)) target = nullptr;
    if (!target) target = popup_at(dx, dy);
    if (!target) target = this;
    if (e.action == MouseAction::press && !press_target) press_target = target;
    if (e.action == MouseAction::release) press_target = nullptr;

    // The shape follows what lies under the pointer.
    EmbeddedPopup* hovered = target == this ? nullptr : static_cast<EmbeddedPopup*>(target);
    for (EmbeddedPopup* p : popups) p->hovered_ = p == hovered;
    const MouseCursor wanted = hovered ? hovered->cursor() : cursor;
    if (wanted != shown_cursor) apply_cursor(wanted);

    ++g_events;
    if (hovered) {
        e.x = dx - hovered->area().x;
        e.y = dy - hovered->area().y;
        hovered->handler()->on_mouse(e);
    } else {
        e.x = dx - rect.x;
        e.y = dy - rect.y;
        handler->on_mouse(e);
    }
}

void OverlayCore::destroy() {
    if (!open) return;
    open = false;
    for (EmbeddedPopup* p : popups) p->hovered_ = false;
    for (auto& s : surfaces) {
        g_signal_handlers_disconnect_by_data(s->window, s.get());
        gtk_widget_destroy(s->window);
    }
    surfaces.clear();
    if (im) {
        g_signal_handlers_disconnect_by_data(im, this);
        g_object_unref(im);
        im = nullptr;
    }
    if (g_overlay == this) g_overlay = nullptr;
}

// ---- Signal handlers of each surface -------------------------------------------------------

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* s = static_cast<OverlayCore::Surface*>(data);
    OverlayCore& core = *s->core;
    auto keep = core.shared_from_this();
    cairo_save(cr);
    cairo_translate(cr, core.rect.x - s->area.x, core.rect.y - s->area.y);
    core.handler->on_paint(cr, core.rect.width, core.rect.height);
    // A copy: a painter may close a popup.
    const std::vector<EmbeddedPopup*> popups = core.popups;
    for (EmbeddedPopup* p : popups)
        if (core.has_popup(p)) p->paint(cr);
    cairo_restore(cr);
    return TRUE;
}

MouseButton button_of(guint button) {
    switch (button) {
        case 1: return MouseButton::left;
        case 2: return MouseButton::middle;
        case 3: return MouseButton::right;
        default: return MouseButton::none;
    }
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    // Only plain presses: X11 reports a double click as two of them too.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
    auto* s = static_cast<OverlayCore::Surface*>(data);
    MouseEvent e;
    e.action = event->type == GDK_BUTTON_PRESS ? MouseAction::press : MouseAction::release;
    e.button = button_of(event->button);
    e.modifiers = modifiers_of(event->state);
    e.left_down = (event->state & GDK_BUTTON1_MASK) != 0;
    s->core->route_mouse(e, s->area.x + int(event->x), s->area.y + int(event->y));
    return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* s = static_cast<OverlayCore::Surface*>(data);
    MouseEvent e;
    e.action = MouseAction::move;
    e.modifiers = modifiers_of(event->state);
    e.left_down = (event->state & GDK_BUTTON1_MASK) != 0;
    s->core->route_mouse(e, s->area.x + int(event->x), s->area.y + int(event->y));
    return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    if (event->direction != GDK_SCROLL_UP && event->direction != GDK_SCROLL_DOWN) return TRUE;
    auto* s = static_cast<OverlayCore::Surface*>(data);
    auto keep = s->core->shared_from_this();
    MouseEvent e;
    e.button = event->direction == GDK_SCROLL_UP ? MouseButton::wheel_up : MouseButton::wheel_down;
    e.modifiers = modifiers_of(event->state);
    e.action = MouseAction::press;
    const int x = s->area.x + int(event->x), y = s->area.y + int(event->y);
    s->core->route_mouse(e, x, y);
    if (!keep->open) return TRUE;
    e.action = MouseAction::release;
    keep->route_mouse(e, x, y);
    return TRUE;
}

// The key as if no modifier were held: Ctrl+Shift+Z gives 'z'.
uint32_t unshifted_keysym(GdkEventKey* event) {
    guint keyval = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    if (keymap && gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(0),
                                                      event->group, &keyval, nullptr, nullptr, nullptr))
        return keyval;
    return gdk_keyval_to_lower(event->keyval);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* s = static_cast<OverlayCore::Surface*>(data);
    auto core = s->core->shared_from_this();
    KeyEvent k;
    k.keysym = unshifted_keysym(event);
    k.modifiers = modifiers_of(event->state);
    k.pressed = event->type == GDK_KEY_PRESS;
    std::string text;
    if (k.pressed) {
        core->committed.clear();
        const bool taken = core->im && gtk_im_context_filter_keypress(core->im, event);
        text = taken ? core->committed : key_text(event->keyval, (event->state & GDK_CONTROL_MASK) != 0);
        core->committed.clear();
    } else if (core->im) {
        gtk_im_context_filter_keypress(core->im, event);
    }
    ++g_events;
    core->handler->on_key(k);
    // The key handler may have closed the window.
    if (!text.empty() && core->open) core->handler->on_text(text);
    return TRUE;
}

void on_commit(GtkIMContext*, gchar* text, gpointer data) {
    if (text) static_cast<OverlayCore*>(data)->committed += text;
}

gboolean on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer data) {
    auto* s = static_cast<OverlayCore::Surface*>(data);
    OverlayCore& core = *s->core;
    if (event->in) {
        ++core.focused;
        if (core.im) {
            gtk_im_context_set_client_window(core.im, gtk_widget_get_window(widget));
            gtk_im_context_focus_in(core.im);
        }
    } else {
        core.focused = std::max(0, core.focused - 1);
        if (core.im && core.focused == 0) gtk_im_context_focus_out(core.im);
    }
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* s = static_cast<OverlayCore::Surface*>(data);
    auto keep = s->core->shared_from_this();
    keep->handler->on_close_request();
    return TRUE;
}

void on_realize(GtkWidget*, gpointer data) {
    auto* s = static_cast<OverlayCore::Surface*>(data);
    s->core->apply_cursor(s->core->shown_cursor);
}

bool layer_shell_available() {
#ifdef MOXU_HAVE_GTK_LAYER_SHELL
    return gtk_layer_is_supported();
#else
    return false;
#endif
}

// One window over one monitor.
std::unique_ptr<OverlayCore::Surface> open_surface(OverlayCore& core, [[maybe_unused]] GdkMonitor* monitor, int monitor_index,
                                                  const Area& area, const std::string& title) {
    auto s = std::make_unique<OverlayCore::Surface>();
    s->core = &core;
    s->area = area;
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s->window = w;
    gtk_window_set_title(GTK_WINDOW(w), title.c_str());
    gtk_widget_set_name(w, "native_overlay_window");
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_widget_set_app_paintable(w, TRUE);
    gtk_window_set_default_size(GTK_WINDOW(w), area.width, area.height);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
    gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                 GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_SCROLL_MASK | GDK_FOCUS_CHANGE_MASK);
#ifdef MOXU_HAVE_GTK_LAYER_SHELL
    if (layer_shell_available()) {
        gtk_layer_init_for_window(GTK_WINDOW(w));
        gtk_layer_set_layer(GTK_WINDOW(w), GTK_LAYER_SHELL_LAYER_OVERLAY);
        gtk_layer_set_monitor(GTK_WINDOW(w), monitor);
        for (auto edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT, GTK_LAYER_SHELL_EDGE_TOP,
                          GTK_LAYER_SHELL_EDGE_BOTTOM})
            gtk_layer_set_anchor(GTK_WINDOW(w), edge, TRUE);
        gtk_layer_set_exclusive_zone(GTK_WINDOW(w), -1);
        gtk_layer_set_keyboard_mode(GTK_WINDOW(w), GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
        gtk_layer_set_namespace(GTK_WINDOW(w), "moxu-capture-overlay");
    } else
#endif
    {
        gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
        gtk_window_fullscreen_on_monitor(GTK_WINDOW(w), gtk_window_get_screen(GTK_WINDOW(w)), monitor_index);
    }
    g_signal_connect(w, "draw", G_CALLBACK(on_draw), s.get());
    g_signal_connect(w, "button-press-event", G_CALLBACK(on_button), s.get());
    g_signal_connect(w, "button-release-event", G_CALLBACK(on_button), s.get());
    g_signal_connect(w, "motion-notify-event", G_CALLBACK(on_motion), s.get());
    g_signal_connect(w, "scroll-event", G_CALLBACK(on_scroll), s.get());
    g_signal_connect(w, "key-press-event", G_CALLBACK(on_key), s.get());
    g_signal_connect(w, "key-release-event", G_CALLBACK(on_key), s.get());
    g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus), s.get());
    g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus), s.get());
    g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), s.get());
    g_signal_connect_after(w, "realize", G_CALLBACK(on_realize), s.get());
    return s;
}

class GtkOverlayWindow final : public NativeWindowBackend {
public:
    explicit GtkOverlayWindow(std::shared_ptr<OverlayCore> core) : core_(std::move(core)) { ++g_windows; }
    ~GtkOverlayWindow() override { close(); }

    WindowId id() const override { return core_->open ? core_->id : 0; }
    bool is_open() const override { return core_->open; }
    int width() const override { return core_->rect.width; }
    int height() const override { return core_->rect.height; }
    void request_repaint() override {
        if (core_->open) core_->queue_draw();
    }
    void paint_now() override { request_repaint(); }
    // The windows cover their monitors; the origin only maps coordinates.
    void move(int x, int y) override {
        core_->rect.x = x;
        core_->rect.y = y;
        request_repaint();
    }
    void resize(int w, int h) override {
        core_->rect.width = std::max(1, w);
        core_->rect.height = std::max(1, h);
        request_repaint();
    }
    void show() override {
        if (!core_->open || core_->visible) return;
        core_->visible = true;
        present();
    }
    void hide() override {
        if (!core_->open || !core_->visible) return;
        core_->visible = false;
        for (auto& s : core_->surfaces) gtk_widget_hide(s->window);
        core_->focused = 0;
        core_->press_target = nullptr;
    }
    void raise() override {
        if (core_->open && core_->visible && !core_->surfaces.empty())
            gtk_window_present(GTK_WINDOW(core_->surfaces.front()->window));
    }
    void set_cursor(MouseCursor shape) override {
        core_->cursor = shape;
        const bool over_popup = std::any_of(core_->popups.begin(), core_->popups.end(),
                                            [](EmbeddedPopup* p) { return p->hovered_; });
        if (core_->open && !over_popup && core_->shown_cursor != shape) core_->apply_cursor(shape);
    }
    void set_opacity(double) override {}
    void close() override {
        if (!core_->open) return;
        core_->destroy();
        --g_windows;
    }
    bool has_keyboard() const override { return core_->open && core_->visible && core_->focused > 0; }

    void present() {
        for (auto& s : core_->surfaces) gtk_widget_show(s->window);
        // The first surface asks for the focus; keys reach the overlay through whichever has it.
        if (!core_->surfaces.empty()) gtk_window_present(GTK_WINDOW(core_->surfaces.front()->window));
        core_->queue_draw();
    }

private:
    std::shared_ptr<OverlayCore> core_;
};

}  // namespace

bool gtk_windows_available() { return on_main_thread() && gdk_display_get_default() != nullptr; }

bool gtk_overlay_open() { return g_overlay != nullptr; }

size_t gtk_native_window_count() { return on_main_thread() ? g_windows : 0; }

size_t gtk_native_events_handled() { return g_events; }

Result<std::unique_ptr<NativeWindowBackend>> create_gtk_window(const WindowOptions& options,
                                                              NativeWindowHandler& handler) {
    if (!gtk_windows_available()) return fail("GTK windows are not available on this thread");
    if (options.kind != WindowKind::overlay) {
        if (!g_overlay) return fail("A small window under Wayland needs the overlay it belongs to");
        return std::unique_ptr<NativeWindowBackend>(
            std::make_unique<EmbeddedPopup>(g_overlay->shared_from_this(), options, handler));
    }
    if (g_overlay) return fail("An overlay is open already");

    auto core = std::make_shared<OverlayCore>();
    core->handler = &handler;
    core->rect = {options.x, options.y, std::max(1, options.width), std::max(1, options.height)};
    core->cursor = core->shown_cursor = options.cursor;
    core->id = g_next_id++;
    core->im = gtk_im_multicontext_new();
    g_signal_connect(core->im, "commit", G_CALLBACK(on_commit), core.get());

    GdkDisplay* display = gdk_display_get_default();
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(monitor, &g);
        const Area area{g.x, g.y, g.width, g.height};
        const bool meets = area.x < core->rect.x + core->rect.width && core->rect.x < area.x + area.width &&
                           area.y < core->rect.y + core->rect.height && core->rect.y < area.y + area.height;
        if (meets) core->surfaces.push_back(open_surface(*core, monitor, i, area, options.title));
    }
    if (core->surfaces.empty() && n > 0) {
        // Monitors that disagree with the rectangle (another view of the layout): the first one
        // shows it from its top-left corner.
        GdkMonitor* monitor = gdk_display_get_monitor(display, 0);
        GdkRectangle g;
        gdk_monitor_get_geometry(monitor, &g);
        core->surfaces.push_back(open_surface(*core, monitor, 0, {core->rect.x, core->rect.y, g.width, g.height},
                                              options.title));
    }
    if (core->surfaces.empty()) return fail("Cannot create the window: the display has no monitor");
    LOG_INFO("🪟 Overlay as {} {} window(s) (no grab)", core->surfaces.size(),
             layer_shell_available() ? "layer-shell" : "full-screen");

    g_overlay = core.get();
    auto window = std::make_unique<GtkOverlayWindow>(core);
    window->present();
    return std::unique_ptr<NativeWindowBackend>(std::move(window));
}

}  // namespace moxu::platform
