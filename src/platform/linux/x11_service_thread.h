#pragma once

// A thread that owns one X connection: it waits on the connection, hands every event to its
// handler and runs jobs that other threads post to it. Xlib is then used by one thread only,
// and callers get synchronous answers (a grab's BadAccess, say) without sharing the connection.

#include "platform/linux/x11_util.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/channels.h"

namespace moxu::x11 {

// Takes a connection whose server went away out of use without XCloseDisplay, which can wait
// forever on such a connection when Xlib runs with thread support. Its socket is closed; the
// small client-side record stays allocated for the rest of the process.
void abandon_lost_display(XDisplay display);

class ServiceThread {
public:
    using EventHandler = std::function<void(Display*, XEvent&)>;

    // Starts the thread `name` on `display`. `on_event` runs on that thread for every event.
    ServiceThread(std::string name, XDisplay display, EventHandler on_event);
    // Stops the thread, waits for it and closes the connection (which also gives back every
    // grab made on it).
    ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    // Runs `fn` on the thread and returns its result. On the thread itself it runs at once.
    template <typename T>
    Result<T> call(std::function<Result<T>(Display*)> fn) {
        if (std::this_thread::get_id() == thread_id_.load()) return fn(display_.get());
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto answer = promise->get_future();
        {
            std::lock_guard lock(jobs_mutex_);
            if (ended_) return fail("The X connection thread has ended");
            // The job is the promise's only owner: a job dropped unrun breaks it, and the
            // waiting caller learns that the thread is gone.
            jobs_tx_.try_send([this, promise = std::move(promise), fn = std::move(fn)] {
                Result<T> result = fn(display_.get());
                // On a dead connection every request "succeeds" without reaching a server.
                if (display_.broken()) result = fail("The X connection is lost");
                promise->set_value(std::move(result));
            });
        }
        wake_.notify();
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return fail("The X connection thread has ended");
        }
    }

private:
    using JobChannel = std::pair<MpscSender<std::function<void()>>, MpscReceiver<std::function<void()>>>;
    ServiceThread(std::string name, XDisplay display, EventHandler on_event, JobChannel jobs);
    void run();

    XDisplay display_;
    EventHandler on_event_;
    WakeFd wake_;
    std::mutex jobs_mutex_;
    bool ended_ = false;
    MpscSender<std::function<void()>> jobs_tx_;
    MpscReceiver<std::function<void()>> jobs_rx_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> lost_{false};
    std::atomic<std::thread::id> thread_id_;
    std::thread thread_;
};

}  // namespace moxu::x11
