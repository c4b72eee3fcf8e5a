#include "ui/main_loop.h"

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/heap_trim.h"
#include "core/time_util.h"

namespace moxu::ui {
namespace {

gboolean run_tick(gpointer data) {
    auto* tick = static_cast<std::function<bool()>*>(data);
    return (*tick)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void delete_tick(gpointer data) { delete static_cast<std::function<bool()>*>(data); }

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_once(gpointer data) { delete static_cast<std::function<void()>*>(data); }

struct ModalLoops {
    struct Entry {
        std::function<void()> end;
        bool ended = false;
    };
    std::mutex mutex;
    std::map<uint64_t, Entry> open;
    uint64_t next_id = 1;
    bool ending = false;
};

ModalLoops& modal_loops() {
    static ModalLoops loops;
    return loops;
}

// On the main context: ends each registered loop once. A loop's end runs without the lock, as it
// may open or close other loops.
gboolean end_registered_loops(gpointer) {
    ModalLoops& loops = modal_loops();
    for (;;) {
        std::function<void()> end;
        {
            std::lock_guard lock(loops.mutex);
            for (auto& [id, entry] : loops.open) {
                if (entry.ended) continue;
                entry.ended = true;
                end = entry.end;
                break;
            }
        }
        if (!end) return G_SOURCE_REMOVE;
        end();
    }
}

// Ahead of redraws and idle work: the loops should end before they do more.
void post_end_of_loops() { g_idle_add_full(G_PRIORITY_HIGH, end_registered_loops, nullptr, nullptr); }

}  // namespace

ModalLoopEnd::ModalLoopEnd(std::function<void()> end) {
    ModalLoops& loops = modal_loops();
    bool ending = false;
    {
        std::lock_guard lock(loops.mutex);
        id_ = loops.next_id++;
        loops.open.emplace(id_, ModalLoops::Entry{std::move(end)});
        ending = loops.ending;
    }
    // Posted, never called here: the loop this guards has not started yet.
    if (ending) post_end_of_loops();
}

ModalLoopEnd::~ModalLoopEnd() {
    ModalLoops& loops = modal_loops();
    std::lock_guard lock(loops.mutex);
    loops.open.erase(id_);
}

void end_modal_loops() {
    {
        ModalLoops& loops = modal_loops();
        std::lock_guard lock(loops.mutex);
        loops.ending = true;
    }
    post_end_of_loops();
}

bool modal_loops_ended() {
    ModalLoops& loops = modal_loops();
    std::lock_guard lock(loops.mutex);
    return loops.ending;
}

namespace {

// Main thread only.
std::chrono::milliseconds trim_delay{1000};
guint trim_source = 0;

bool any_window_shown() {
    GList* windows = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* it = windows; it && !shown; it = it->next) {
        GtkWindow* window = GTK_WINDOW(it->data);
        shown = gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(window));
    }
    g_list_free(windows);
    return shown;
}

gboolean trim_if_no_window(gpointer) {
    trim_source = 0;
    if (!any_window_shown()) trim_heap("last window closed");
    return G_SOURCE_REMOVE;
}

// Every widget's "hide" passes here; a top-level window's (also the one its destruction sends)
// starts the wait, or starts it again.
gboolean on_widget_hidden(GSignalInvocationHint*, guint n_params, const GValue* params, gpointer) {
    if (n_params == 0) return TRUE;
    GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (!GTK_IS_WINDOW(object) || gtk_window_get_window_type(GTK_WINDOW(object)) != GTK_WINDOW_TOPLEVEL) return TRUE;
    if (trim_source != 0) g_source_remove(trim_source);
    trim_source = g_timeout_add(static_cast<guint>(trim_delay.count()), trim_if_no_window, nullptr);
    return TRUE;
}

}  // namespace

void trim_heap_when_windows_close(std::chrono::milliseconds delay) {
    static bool watching = false;
    trim_delay = delay;
    if (watching) return;
    watching = true;
    // A signal exists once its class does; the reference is kept for good.
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("hide", GTK_TYPE_WIDGET), 0, on_widget_hidden, nullptr, nullptr);
}

guint every(unsigned interval_ms, std::function<bool()> tick) {
    return g_timeout_add_full(G_PRIORITY_DEFAULT, interval_ms, run_tick, new std::function<bool()>(std::move(tick)),
                              delete_tick);
}

void idle_once(std::function<void()> f) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_once, new std::function<void()>(std::move(f)), delete_once);
}

bool pump_pending(std::chrono::milliseconds budget) {
    const auto until = std::chrono::steady_clock::now() + budget;
    while (g_main_context_pending(nullptr)) {
        if (std::chrono::steady_clock::now() >= until) return true;
        g_main_context_iteration(nullptr, FALSE);
    }
    return false;
}

UiClock& ui_clock() {
    static UiClock clock{[] { return std::chrono::steady_clock::now(); }, [] { return unix_now(); }};
    return clock;
}

std::chrono::steady_clock::time_point monotonic_now() { return ui_clock().monotonic(); }
int64_t unix_seconds_now() { return ui_clock().unix_seconds(); }

}  // namespace moxu::ui
