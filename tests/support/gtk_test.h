#pragma once

// Driving real GTK windows under the test session's X server: start GTK once, run the main
// context until something happens (bounded), find widgets by name, send keys and clicks
// through the widgets' own handlers, and a clock the windows read that the test moves.

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/main_loop.h"
#include "ui/theme_css.h"
#include "ui/widgets.h"

namespace moxu::test {

inline bool gtk_ready() {
    static const bool ready = gtk_init_check(nullptr, nullptr);
    return ready;
}

// Runs whatever the main context has ready now.
inline void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Runs the main context until `done` holds or `limit` passes; true when it held.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Wakes for the next event or timer; the timeout bounds a context with nothing due.
        GSource* wake = g_timeout_source_new(20);
        g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(wake);
        g_source_unref(wake);
    }
    return true;
}

inline GtkWidget* find(GtkWidget* root, std::string_view name) { return root ? ui::find_widget(root, name) : nullptr; }

inline std::vector<GtkWidget*> find_all(GtkWidget* root, std::string_view name) {
    std::vector<GtkWidget*> out;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
        if (name == gtk_widget_get_name(w)) out.push_back(w);
        if (GTK_IS_CONTAINER(w))
            gtk_container_forall(
                GTK_CONTAINER(w), [](GtkWidget* c, gpointer f) { (*static_cast<std::function<void(GtkWidget*)>*>(f))(c); },
                &walk);
    };
    if (root) walk(root);
    return out;
}

inline std::vector<GtkWidget*> children(GtkWidget* container) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* it = list; it; it = it->next) out.push_back(GTK_WIDGET(it->data));
    g_list_free(list);
    return out;
}

// Emits a key press on the widget as the toolkit would deliver it; true when it was consumed.
inline bool press_key(GtkWidget* widget, guint keyval, GdkModifierType state = GdkModifierType(0)) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = gtk_widget_get_window(widget) ? GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget))) : nullptr;
    event->key.keyval = keyval;
    event->key.state = state;
    event->key.time = GDK_CURRENT_TIME;
    gboolean handled = FALSE;
    g_signal_emit_by_name(widget, "key-press-event", event, &handled);
    gdk_event_free(event);
    return handled;
}

inline gboolean press_button(GtkWidget* widget, GdkEventType type, guint button = 1) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window =
        gtk_widget_get_window(widget) ? GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget))) : nullptr;
    event->button.button = button;
    event->button.time = GDK_CURRENT_TIME;
    gboolean handled = FALSE;
    g_signal_emit_by_name(widget, "button-press-event", event, &handled);
    gdk_event_free(event);
    return handled;
}

inline std::string label_text(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

// The newest visible top-level window with the widget name `name`, or null.
inline GtkWidget* shown_toplevel(std::string_view name) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
        GtkWidget* w = GTK_WIDGET(it->data);
        if (name == gtk_widget_get_name(w) && gtk_widget_get_visible(w)) found = w;
    }
    g_list_free(all);
    return found;
}

// A monotonic clock for the windows that only the test moves.
class TestClock {
public:
    TestClock() {
        saved_ = ui::ui_clock();
        ui::ui_clock().monotonic = [] { return now(); };
    }
    ~TestClock() { ui::ui_clock() = saved_; }
    // Never goes back, also from one clock to the next: the windows remember instants.
    void advance(std::chrono::milliseconds by) { now() += by; }
    void set_unix(int64_t seconds) {
        ui::ui_clock().unix_seconds = [seconds] { return seconds; };
    }

private:
    static std::chrono::steady_clock::time_point& now() {
        static std::chrono::steady_clock::time_point value = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        return value;
    }
    ui::UiClock saved_;
};

// Why GTK refuses the embedded style sheet `name` ("css/theme_dark.css"); empty when it parses.
inline std::string embedded_sheet_error(std::string_view name) {
    const auto bytes = ui::resource(name);
    if (bytes.empty()) return "no such resource";
    GtkCssProvider* provider = gtk_css_provider_new();
    GError* error = nullptr;
    std::string why;
    if (!gtk_css_provider_load_from_data(provider, reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<gssize>(bytes.size()), &error))
        why = error ? error->message : "refused";
    if (error) g_error_free(error);
    g_object_unref(provider);
    return why;
}

}  // namespace moxu::test
