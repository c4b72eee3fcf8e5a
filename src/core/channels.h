#pragma once

// The program's two channel kinds. Every module that hands values between tasks and threads
// uses these; nothing keeps an ad-hoc queue of its own.
//
// Inside select(), wait with ready() (which consumes nothing) and then take with try_recv():
// a recv() that completes but loses the race would drop its value.

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/waiters.h"

namespace moxu {

// ---------------------------------------------------------------------------------------------
// Broadcast: every receiver sees every value sent after it subscribed. A receiver that falls more
// than `capacity` values behind is told how many it missed (Lagged) once, then continues with the
// oldest value still kept.

struct Lagged {
    uint64_t missed;
    bool operator==(const Lagged&) const = default;
};
struct Closed {
    bool operator==(const Closed&) const = default;
};
struct Empty {
    bool operator==(const Empty&) const = default;
};

template <typename T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;
template <typename T>
using BroadcastTryRecv = std::variant<T, Lagged, Closed, Empty>;

namespace detail {
template <typename T>
struct BroadcastState {
    // A value stays in its slot only until every receiver that was subscribed when it was sent
    // has taken it, left, or lagged past it: delivered texts are not kept around in memory.
    struct Slot {
        std::optional<T> value;
        size_t remaining = 0;
    };
    explicit BroadcastState(size_t cap) : capacity(cap == 0 ? 1 : cap), ring(capacity) {}
    std::mutex mutex;
    size_t capacity;
    std::vector<Slot> ring;
    // Position of the next value to be written. Changed only under the mutex; receivers read it
    // without the lock to tell whether values they already took would have been overwritten.
    std::atomic<uint64_t> tail{0};
    size_t senders = 0;
    size_t receivers = 0;
    WaiterList waiters;

    static uint64_t oldest_for(uint64_t tail, size_t capacity) { return tail > capacity ? tail - capacity : 0; }
    uint64_t oldest() const { return oldest_for(tail.load(std::memory_order_relaxed), capacity); }

    // One receiver is done with the value at `position` (taken, skipped or abandoned).
    void release_one(uint64_t position) {
        Slot& slot = ring[position % capacity];
        if (slot.remaining > 0 && --slot.remaining == 0) slot.value.reset();
    }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
public:
    explicit BroadcastSender(size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
        state_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& o) : state_(o.state_) { add_sender(); }
    BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Sends to every current receiver. Without receivers nothing is kept and false comes back
    // (an error the caller may ignore). Returns the number of receivers it reached.
    size_t send(T value) {
        std::vector<std::unique_ptr<detail::WaitSlot>> wake;
        size_t receivers;
        {
            std::lock_guard lock(state_->mutex);
            receivers = state_->receivers;
            if (receivers == 0) return 0;
            const uint64_t tail = state_->tail.load(std::memory_order_relaxed);
            auto& slot = state_->ring[tail % state_->capacity];
            slot.value = std::move(value);
            slot.remaining = receivers;
            state_->tail.store(tail + 1, std::memory_order_release);
            wake = state_->waiters.take_all();
        }
        detail::complete_all(std::move(wake));
        return receivers;
    }

    BroadcastReceiver<T> subscribe() const;
    size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    void add_sender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        std::vector<std::unique_ptr<detail::WaitSlot>> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) wake = state_->waiters.take_all();
        }
        detail::complete_all(std::move(wake));
        state_.reset();
    }
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A receiver takes the values waiting for it in batches, one lock for up to kBatch values, so a
// busy channel is not one contended lock per value. A value taken early still counts as waiting
// in the ring: when the sender writes over its place before the receiver hands it out, it is
// dropped and reported as missed, exactly as if it had stayed in the ring.
template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& o) noexcept
        : state_(std::move(o.state_)),
          next_(o.next_),
          batch_(std::move(o.batch_)),
          batch_front_(o.batch_front_),
          batch_position_(o.batch_position_) {
        o.batch_.clear();
        o.batch_front_ = 0;
    }
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
            next_ = o.next_;
            batch_ = std::move(o.batch_);
            batch_front_ = o.batch_front_;
            batch_position_ = o.batch_position_;
            o.batch_.clear();
            o.batch_front_ = 0;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    BroadcastTryRecv<T> try_recv() {
        if (batch_front_ < batch_.size()) {
            if (auto taken = take_from_batch()) return std::move(*taken);
        }
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // Completes when try_recv() would give something other than Empty.
    asio::awaitable<void> ready() {
        if (batch_front_ < batch_.size()) co_return;
        uint64_t* next = &next_;
        co_await detail::async_wait_ready(
            state_, &detail::BroadcastState<T>::waiters,
            [next](detail::BroadcastState<T>& s) { return *next < s.tail.load(std::memory_order_relaxed) || s.senders == 0; },
            asio::use_awaitable);
    }

    asio::awaitable<BroadcastRecv<T>> recv() {
        for (;;) {
            auto r = try_recv();
            if (auto* v = std::get_if<T>(&r)) co_return BroadcastRecv<T>(std::move(*v));
            if (auto* l = std::get_if<Lagged>(&r)) co_return BroadcastRecv<T>(*l);
            if (std::holds_alternative<Closed>(r)) co_return BroadcastRecv<T>(Closed{});
            co_await ready();
        }
    }

private:
    friend class BroadcastSender<T>;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, uint64_t next) : state_(std::move(s)), next_(next) {}

    static constexpr size_t kBatch = 32;

    // The value at `position`, out of the ring: the last receiver takes it itself, the others a copy.
    T take_slot(uint64_t position) {
        auto& slot = state_->ring[position % state_->capacity];
        if (slot.remaining <= 1) {
            T value = std::move(*slot.value);
            slot.value.reset();
            slot.remaining = 0;
            return value;
        }
        --slot.remaining;
        return *slot.value;
    }

    // The next value taken earlier, unless the sender has since written over its place: then
    // Lagged for every value up to the oldest still kept (held ones among them are dropped).
    std::optional<BroadcastTryRecv<T>> take_from_batch() {
        const uint64_t oldest = detail::BroadcastState<T>::oldest_for(
            state_->tail.load(std::memory_order_acquire), state_->capacity);
        if (batch_position_ >= oldest) {
            ++batch_position_;
            T value = std::move(batch_[batch_front_++]);
            if (batch_front_ == batch_.size()) drop_batch();
            return BroadcastTryRecv<T>(std::move(value));
        }
        const uint64_t missed = oldest - batch_position_;
        const uint64_t held = batch_.size() - batch_front_;
        if (missed >= held) {
            drop_batch();
            // What the batch held is missed; so is what the ring no longer keeps past it.
            if (next_ < oldest) next_ = oldest;
        } else {
            batch_front_ += static_cast<size_t>(missed);
            batch_position_ = oldest;
        }
        return BroadcastTryRecv<T>(Lagged{missed});
    }

    void drop_batch() {
        batch_.clear();
        batch_front_ = 0;
    }

    BroadcastTryRecv<T> take_locked() {
        auto& s = *state_;
        const uint64_t tail = s.tail.load(std::memory_order_relaxed);
        const uint64_t oldest = s.oldest();
        if (next_ < oldest) {
            const uint64_t missed = oldest - next_;
            next_ = oldest;
            return Lagged{missed};
        }
        if (next_ < tail) {
            T first = take_slot(next_++);
            // The values behind it come along, so the next few receives need no lock.
            const uint64_t end = std::min<uint64_t>(tail, next_ + kBatch - 1);
            if (next_ < end) {
                batch_position_ = next_;
                for (; next_ < end; ++next_) batch_.push_back(take_slot(next_));
            }
            return first;
        }
        if (s.senders == 0) return Closed{};
        return Empty{};
    }
    void release() {
        if (!state_) return;
        drop_batch();
        // Held here until the lock is let go: when this is the last reference the state, and
        // the mutex in it, go only after the unlock.
        const auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        --state->receivers;
        for (uint64_t p = std::max(next_, state->oldest()); p < state->tail.load(std::memory_order_relaxed); ++p)
            state->release_one(p);
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    uint64_t next_ = 0;  // position of the next value to take from the ring
    // Values taken from the ring and not handed out yet; batch_position_ is the position of
    // batch_[batch_front_].
    std::vector<T> batch_;
    size_t batch_front_ = 0;
    uint64_t batch_position_ = 0;
};

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail.load(std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------------------------
// Mpsc: many senders (coroutines or native threads), one receiver. Bounded or unbounded.

enum class SendStatus { ok, full, closed };

namespace detail {
template <typename T>
struct MpscState {
    std::mutex mutex;
    std::optional<size_t> bound;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
    WaiterList readers;
    WaiterList space;
    std::condition_variable space_cv;

    bool full() const { return bound && queue.size() >= *bound; }
};
}  // namespace detail

template <typename T>
class MpscReceiver;

template <typename T>
class MpscSender {
public:
    MpscSender(const MpscSender& o) : state_(o.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    MpscSender(MpscSender&& o) noexcept : state_(std::move(o.state_)) {}
    MpscSender& operator=(MpscSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~MpscSender() { release(); }

    SendStatus try_send(T value) {
        std::vector<std::unique_ptr<detail::WaitSlot>> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return SendStatus::closed;
            if (state_->full()) return SendStatus::full;
            state_->queue.push_back(std::move(value));
            wake = state_->readers.take_all();
        }
        detail::complete_all(std::move(wake));
        return SendStatus::ok;
    }

    // For native threads: waits while a bounded channel is full. False when the receiver is gone.
    bool blocking_send(T value) {
        std::vector<std::unique_ptr<detail::WaitSlot>> wake;
        {
            std::unique_lock lock(state_->mutex);
            state_->space_cv.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
            wake = state_->readers.take_all();
        }
        detail::complete_all(std::move(wake));
        return true;
    }

    // For coroutines: waits for space without blocking a thread. False when the receiver is gone.
    asio::awaitable<bool> send(T value) {
        for (;;) {
            std::vector<std::unique_ptr<detail::WaitSlot>> wake;
            bool alive = true;
            bool sent = false;
            {
                std::lock_guard lock(state_->mutex);
                alive = state_->receiver_alive;
                if (alive && !state_->full()) {
                    state_->queue.push_back(std::move(value));
                    wake = state_->readers.take_all();
                    sent = true;
                }
            }
            if (!alive) co_return false;
            if (sent) {
                detail::complete_all(std::move(wake));
                co_return true;
            }
            co_await detail::async_wait_ready(
                state_, &detail::MpscState<T>::space,
                [](detail::MpscState<T>& s) { return !s.receiver_alive || !s.full(); }, asio::use_awaitable);
        }
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <typename U>
    friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc_channel(std::optional<size_t>);
    explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}
    void release() {
        if (!state_) return;
        std::vector<std::unique_ptr<detail::WaitSlot>> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) wake = state_->readers.take_all();
        }
        detail::complete_all(std::move(wake));
        state_.reset();
    }
    std::shared_ptr<detail::MpscState<T>> state_;
};

template <typename T>
class MpscReceiver {
public:
    MpscReceiver(MpscReceiver&& o) noexcept : state_(std::move(o.state_)) {}
    MpscReceiver& operator=(MpscReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    MpscReceiver(const MpscReceiver&) = delete;
    MpscReceiver& operator=(const MpscReceiver&) = delete;
    ~MpscReceiver() { release(); }

    // A value, or nullopt when the queue is empty (see is_closed() to tell the two apart).
    std::optional<T> try_recv() {
        std::optional<T> out;
        std::vector<std::unique_ptr<detail::WaitSlot>> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->queue.empty()) return std::nullopt;
            out = std::move(state_->queue.front());
            state_->queue.pop_front();
            wake = state_->space.take_all();
        }
        state_->space_cv.notify_one();
        detail::complete_all(std::move(wake));
        return out;
    }

    // Every sender is gone and nothing is left to take.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    // Completes when a value is waiting or the channel is closed.
    asio::awaitable<void> ready() {
        co_await detail::async_wait_ready(
            state_, &detail::MpscState<T>::readers,
            [](detail::MpscState<T>& s) { return !s.queue.empty() || s.senders == 0; }, asio::use_awaitable);
    }

    // The next value, or nullopt once every sender is gone and the queue is drained.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (auto v = try_recv()) co_return v;
            if (is_closed()) co_return std::nullopt;
            co_await ready();
        }
    }

private:
    template <typename U>
    friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc_channel(std::optional<size_t>);
    explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}
    void release() {
        if (!state_) return;
        std::vector<std::unique_ptr<detail::WaitSlot>> wake;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
            wake = state_->space.take_all();
        }
        state_->space_cv.notify_all();
        detail::complete_all(std::move(wake));
        state_.reset();
    }
    std::shared_ptr<detail::MpscState<T>> state_;
};

template <typename T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel(std::optional<size_t> bound) {
    auto state = std::make_shared<detail::MpscState<T>>();
    state->bound = bound;
    if (state->bound && *state->bound == 0) state->bound = 1;
    state->senders = 1;
    return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

template <typename T>
std::pair<MpscSender<T>, MpscReceiver<T>> bounded_channel(size_t bound) {
    return mpsc_channel<T>(bound);
}
template <typename T>
std::pair<MpscSender<T>, MpscReceiver<T>> unbounded_channel() {
    return mpsc_channel<T>(std::nullopt);
}

}  // namespace moxu
