#include "core/runtime.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <system_error>
#include <thread>

#include "core/panic.h"
#include "core/waiters.h"

namespace moxu {
namespace {

std::atomic<Runtime*> g_current{nullptr};

unsigned pick(unsigned requested, unsigned minimum) {
    if (requested != 0) return requested;
    return std::max(minimum, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : workers_(pick(worker_threads, 2)), blocking_(pick(blocking_threads, 4)) {
    g_current.store(this);
}

Runtime::~Runtime() {
    shutdown();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

Runtime& Runtime::current() {
    Runtime* r = g_current.load();
    if (r == nullptr) {
        // Reaching for the runtime before it exists is a programming error.
        std::abort();
    }
    return *r;
}

bool Runtime::exists() { return g_current.load() != nullptr; }

void Runtime::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // Tasks that still wait (on a channel, a socket) would keep the pools busy for ever; they are
    // abandoned, as the process is ending.
    workers_.stop();
    blocking_.stop();
    sockets_.stop();
    workers_.join();
    blocking_.join();
    sockets_.join();
    main_.stop();
}

namespace {
void report(std::exception_ptr e) {
    if (e) write_panic_log(e);
}
}  // namespace

void spawn(asio::awaitable<void> task) {
    asio::co_spawn(Runtime::current().worker_executor(), std::move(task), report);
}

void spawn_on_main(asio::awaitable<void> task) {
    asio::co_spawn(Runtime::current().main_executor(), std::move(task), report);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

Interval::Interval(asio::any_io_executor ex, std::chrono::steady_clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(std::chrono::steady_clock::now()) {}

asio::awaitable<void> Interval::ready() {
    if (std::chrono::steady_clock::now() >= next_) co_return;
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
}

asio::awaitable<void> Interval::tick() {
    co_await ready();
    consume();
}

namespace {

struct SelectState {
    std::mutex mutex;
    bool done = false;
    size_t winner = 0;
    std::exception_ptr error;
    detail::WaiterList waiters;
    std::unique_ptr<asio::cancellation_signal[]> signals;
    size_t count = 0;
};

asio::awaitable<void> select_branch(std::shared_ptr<SelectState> state, asio::awaitable<void> branch) {
    {
        std::lock_guard lock(state->mutex);
        if (state->done) co_return;  // lost before it started: never begin the wait
    }
    co_await std::move(branch);
}

std::mt19937& select_rng() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return rng;
}

}  // namespace

asio::awaitable<size_t> select(std::vector<asio::awaitable<void>> branches) {
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    auto state = std::make_shared<SelectState>();
    state->count = branches.size();
    state->signals = std::make_unique<asio::cancellation_signal[]>(branches.size());

    std::vector<size_t> order(branches.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), select_rng());

    for (size_t i : order) {
        auto on_done = [state, i](std::exception_ptr e) {
            std::vector<std::unique_ptr<detail::WaitSlot>> wake;
            {
                std::lock_guard lock(state->mutex);
                if (state->done) return;
                state->done = true;
                state->winner = i;
                state->error = e;
                wake = state->waiters.take_all();
            }
            // Runs on the strand, like every branch, so emitting here is ordered with their waits.
            for (size_t j = 0; j < state->count; ++j) {
                if (j != i) state->signals[j].emit(asio::cancellation_type::terminal);
            }
            detail::complete_all(std::move(wake));
        };
        asio::co_spawn(strand, select_branch(state, std::move(branches[i])),
                       asio::bind_cancellation_slot(state->signals[i].slot(), asio::bind_executor(strand, on_done)));
    }

    co_await detail::async_wait_ready(state, &SelectState::waiters, [](SelectState& s) { return s.done; },
                                      asio::use_awaitable);
    if (state->error) std::rethrow_exception(state->error);
    co_return state->winner;
}

struct ShutdownSignal::State {
    explicit State(Runtime& runtime) : arrived(runtime.main_context(), asio::steady_timer::time_point::max()) {}
    // Never expires: cancelled once, on the main thread, when the signal has come, to wake every
    // wait.
    asio::steady_timer arrived;
    std::atomic<bool> received{false};
    std::function<void()> on_arrival;
};

ShutdownSignal::ShutdownSignal(Runtime& runtime, std::function<void()> on_arrival)
    : state_(std::make_shared<State>(runtime)),
      signals_(std::make_unique<asio::signal_set>(runtime.worker_executor(), SIGINT, SIGTERM)) {
    state_->on_arrival = std::move(on_arrival);
    signals_->async_wait([state = state_](std::error_code ec, int) {
        if (ec) return;
        state->received.store(true);
        if (state->on_arrival) state->on_arrival();
        asio::post(state->arrived.get_executor(), [state] { state->arrived.cancel(); });
    });
}

ShutdownSignal::~ShutdownSignal() {
    std::error_code ignored;
    signals_->cancel(ignored);
    signals_.reset();
    state_->arrived.cancel();
}

bool ShutdownSignal::received() const { return state_->received.load(); }

asio::awaitable<void> ShutdownSignal::wait() {
    const auto state = state_;
    if (state->received) co_return;
    co_await state->arrived.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (state->received) co_return;
    // Woken without the signal: this wait itself was cancelled.
    throw std::system_error(asio::error::operation_aborted);
}

}  // namespace moxu
