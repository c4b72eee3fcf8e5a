#include "platform/linux/x11_service_thread.h"

#include <unistd.h>

#include <vector>

#include "core/log.h"
#include "core/panic.h"

namespace moxu::x11 {

void abandon_lost_display(XDisplay display) {
    if (!display) return;
    static std::mutex mutex;
    // Reachable for the rest of the process, and never destroyed (not even at exit).
    static auto* abandoned = new std::vector<XDisplay>();
    ::close(display.fd());
    std::lock_guard lock(mutex);
    abandoned->push_back(std::move(display));
}

ServiceThread::ServiceThread(std::string name, XDisplay display, EventHandler on_event)
    : ServiceThread(std::move(name), std::move(display), std::move(on_event),
                    unbounded_channel<std::function<void()>>()) {}

ServiceThread::ServiceThread(std::string name, XDisplay display, EventHandler on_event, JobChannel jobs)
    : display_(std::move(display)),
      on_event_(std::move(on_event)),
      jobs_tx_(std::move(jobs.first)),
      jobs_rx_(std::move(jobs.second)) {
    std::promise<void> started;
    auto started_future = started.get_future();
    thread_ = spawn_thread(std::move(name), [this, &started] {
        thread_id_.store(std::this_thread::get_id());
        started.set_value();
        run();
    });
    started_future.wait();
}

ServiceThread::~ServiceThread() {
    stopping_.store(true);
    wake_.notify();
    if (thread_.joinable()) thread_.join();
    if (lost_.load() || display_.broken()) abandon_lost_display(std::move(display_));
}

void ServiceThread::run() {
    Display* display = display_.get();
    while (!stopping_.load()) {
        const WaitResult waited = wait(display, &wake_, std::nullopt);
        if (waited == WaitResult::failed || display_.broken()) {
            LOG_WARN("X connection lost; its service thread ends");
            lost_.store(true);
            break;
        }
        if (waited == WaitResult::woken) wake_.drain();
        while (auto job = jobs_rx_.try_recv()) (*job)();
        while (!stopping_.load() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            on_event_(display, event);
        }
    }
    // Callers still waiting get "ended" from their broken promise.
    std::lock_guard lock(jobs_mutex_);
    ended_ = true;
    while (jobs_rx_.try_recv()) {
    }
}

}  // namespace moxu::x11
