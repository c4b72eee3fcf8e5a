#pragma once

// Small helpers over the GTK main context: timers and idle callbacks that carry a C++ function,
// and the clock the windows read (replaceable, so time-dependent texts and debounces can be
// shown with a fixed clock).

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace moxu::ui {

// Runs `tick` every `interval_ms` on the main context until it returns false.
guint every(unsigned interval_ms, std::function<bool()> tick);
// Runs `f` once from the main context at default idle priority. Safe from any thread.
void idle_once(std::function<void()> f);

// Dispatches what the main context has ready, without waiting, for at most about `budget`: a
// source that is ready again as soon as it ran (an animation whose frames take longer than the
// frame interval on a loaded machine) must not keep the caller from its own work for good.
// True when it stopped at the budget with work still ready.
bool pump_pending(std::chrono::milliseconds budget);

// Modal loops of the main thread (a question, the capture overlay and its dialogs) keep the app
// event loop waiting until they end, so the program's shutdown ends them: each registers how it
// ends for as long as it runs. Made and destroyed on the main thread.
class ModalLoopEnd {
public:
    explicit ModalLoopEnd(std::function<void()> end);
    ~ModalLoopEnd();
    ModalLoopEnd(const ModalLoopEnd&) = delete;
    ModalLoopEnd& operator=(const ModalLoopEnd&) = delete;

private:
    uint64_t id_;
};

// From any thread, once the program is stopping: every registered loop is ended from the main
// context, and so is every one registered afterwards.
void end_modal_loops();
bool modal_loops_ended();

// Hands the heap back (trim_heap) once no top-level window is left shown: `delay` after the
// last one hid or went, so that what closing it frees is freed by then. Popups and menus do not
// count as windows. The first call watches every window from then on; later calls only change
// the delay.
void trim_heap_when_windows_close(std::chrono::milliseconds delay = std::chrono::seconds(1));

struct UiClock {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<int64_t()> unix_seconds;
};
// The process-wide clock of the windows; by default the system's.
UiClock& ui_clock();
std::chrono::steady_clock::time_point monotonic_now();
int64_t unix_seconds_now();

}  // namespace moxu::ui
