#pragma once

// The asynchronous runtime: the main routine runs on the main thread's io_context; spawned
// tasks run on a worker pool; blocking work runs on a separate blocking pool; network
// connections run on one socket thread of their own.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace moxu {

class Runtime {
public:
    // 0 = as many workers as cores (at least 2); blocking pool likewise (at least 4).
    explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The runtime that is alive in this process (one at a time).
    static Runtime& current();
    static bool exists();

    asio::io_context& main_context() { return main_; }
    asio::any_io_executor main_executor() { return main_.get_executor(); }
    asio::any_io_executor worker_executor() { return workers_.get_executor(); }
    asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
    // One thread for the sockets of network servers: each step of a connection (a read that
    // completes, the next read tried at once, a timer) runs where the last one ran, instead of
    // waking another worker and moving the frame's bytes to another core each time.
    asio::any_io_executor socket_executor() { return sockets_.get_executor(); }

    // Runs `routine` on the calling thread until it completes and returns its value; an exception
    // that escapes the routine is rethrown here.
    template <typename T>
    T block_on(asio::awaitable<T> routine) {
        std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
        std::exception_ptr error;
        bool done = false;
        auto guard = asio::make_work_guard(main_);
        asio::co_spawn(main_, std::move(routine), [&](std::exception_ptr e, auto... v) {
            error = e;
            if constexpr (!std::is_void_v<T>) {
                if (!e) value.emplace(std::move(v)...);
            }
            done = true;
            guard.reset();
            main_.stop();
        });
        main_.restart();
        while (!done) {
            main_.run();
            if (!done) main_.restart();
        }
        main_.restart();
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) return std::move(*value);
    }

    // Stops the worker, blocking and socket pools and waits for their threads.
    void shutdown();

private:
    asio::io_context main_;
    // Before the workers: tasks on the workers may hold sockets that belong to this pool, so it
    // goes after them.
    asio::thread_pool sockets_{1};
    asio::thread_pool workers_;
    asio::thread_pool blocking_;
    bool shut_down_ = false;
};

// Starts a task on the worker pool. An exception escaping it is written to panic.log and ends
// only that task.
void spawn(asio::awaitable<void> task);
// Same, on the main thread's io_context (for work that must stay on the main thread).
void spawn_on_main(asio::awaitable<void> task);

namespace detail {
// Plain coroutine functions rather than capturing lambda coroutines: their parameters live in
// their own frame.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking_value(F* f) {
    co_return std::optional<std::invoke_result_t<F&>>((*f)());
}
template <typename F>
asio::awaitable<void> run_blocking_void(F* f) {
    (*f)();
    co_return;
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result; an
// exception thrown by f comes back here. Always co_await the call directly; `f` is used where
// the caller keeps it.
//
// GCC 12 destroys a lambda temporary that appears inside a co_await expression twice. A lambda
// whose captures own memory (strings, shared_ptr) must therefore be named first:
//     auto job = [text] { ... };
//     auto result = co_await spawn_blocking(job);
// Lambdas that capture only pointers, references or numbers may be passed inline.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F&& f) {
    using R = std::invoke_result_t<F&>;
    using Fn = std::remove_reference_t<F>;
    Fn* fp = &f;
    if constexpr (std::is_void_v<R>) {
        co_await asio::co_spawn(Runtime::current().blocking_executor(), detail::run_blocking_void(fp),
                                asio::use_awaitable);
    } else {
        // co_spawn wants a default-constructible result, so the value travels in an optional
        // (Result<T> has no empty state).
        std::optional<R> value = co_await asio::co_spawn(Runtime::current().blocking_executor(),
                                                         detail::run_blocking_value(fp), asio::use_awaitable);
        co_return std::move(*value);
    }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// A periodic tick. The first tick is immediate; ticks missed during a stall are delivered at
// once afterwards (a burst), then the period resumes.
class Interval {
public:
    Interval(asio::any_io_executor ex, std::chrono::steady_clock::duration period);

    asio::awaitable<void> tick();
    // Completes when a tick is due, consuming nothing (for select); take it with consume().
    asio::awaitable<void> ready();
    void consume() { next_ += period_; }
    void reset() { next_ = std::chrono::steady_clock::now() + period_; }

private:
    asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

// Waits for the first of several operations and returns its index; the others are cancelled.
// When several are ready at once, each has the same chance (the start order is shuffled every
// call). Give it operations that consume nothing (channel ready(), Interval::ready(), timers,
// signals) so the ones not chosen lose nothing.
asio::awaitable<size_t> select(std::vector<asio::awaitable<void>> branches);

// SIGINT / SIGTERM as an awaitable event. The signal is caught on the runtime's worker threads,
// so it is seen even while the main thread is held outside its io_context (a nested window loop:
// a question, the capture overlay); waits complete on the main thread's io_context.
class ShutdownSignal {
public:
    // `on_arrival` is called once, on a worker thread, when the signal comes: the way to end such
    // a nested loop, whose thread cannot wait here.
    explicit ShutdownSignal(Runtime& runtime, std::function<void()> on_arrival = {});
    ~ShutdownSignal();
    ShutdownSignal(const ShutdownSignal&) = delete;
    ShutdownSignal& operator=(const ShutdownSignal&) = delete;
    // Completes once SIGINT or SIGTERM has arrived, at once when one came earlier. It consumes
    // nothing, so a wait that select() cancels, or whose completion loses the race to another
    // branch, never loses the signal. On the main thread's io_context only.
    asio::awaitable<void> wait();
    bool received() const;

private:
    struct State;
    // Shared with the waits, which may outlive this object on the main io_context.
    std::shared_ptr<State> state_;
    // Only here: it belongs to the worker pool, which goes before the main io_context.
    std::unique_ptr<asio::signal_set> signals_;
};

}  // namespace moxu
