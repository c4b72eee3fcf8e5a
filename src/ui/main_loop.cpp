#include "ui/main_loop.h"

#include <memory>
#include <mutex>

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

}  // namespace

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
