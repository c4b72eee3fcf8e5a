#pragma once

// Completion plumbing shared by the channels and the other awaitable primitives: a waiting
// coroutine's handler is stored type-erased, completed by posting it to its own executor, and
// can be cancelled through its cancellation slot (select uses that).

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace moxu::detail {

struct WaitSlot {
    virtual ~WaitSlot() = default;
    // Posts the stored handler with `ec` to the handler's executor.
    virtual void complete(std::error_code ec) = 0;
};

template <typename Handler>
class WaitSlotImpl final : public WaitSlot {
public:
    explicit WaitSlotImpl(Handler&& h)
        : handler_(std::move(h)),
          work_(asio::prefer(asio::get_associated_executor(handler_, asio::system_executor()),
                             asio::execution::outstanding_work.tracked)) {}

    void complete(std::error_code ec) override {
        auto ex = work_;
        asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
    }

private:
    Handler handler_;
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, asio::system_executor>>(),
                                       asio::execution::outstanding_work.tracked))>
        work_;
};

// Waiting handlers of one primitive; used under that primitive's own mutex.
class WaiterList {
public:
    uint64_t reserve_id() { return next_id_++; }
    void add(uint64_t id, std::unique_ptr<WaitSlot> slot) { waiters_.emplace_back(id, std::move(slot)); }
    std::unique_ptr<WaitSlot> remove(uint64_t id) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->first == id) {
                auto slot = std::move(it->second);
                waiters_.erase(it);
                return slot;
            }
        }
        return nullptr;
    }
    std::vector<std::unique_ptr<WaitSlot>> take_all() {
        std::vector<std::unique_ptr<WaitSlot>> out;
        out.reserve(waiters_.size());
        for (auto& w : waiters_) out.push_back(std::move(w.second));
        waiters_.clear();
        return out;
    }
    bool empty() const { return waiters_.empty(); }

private:
    std::vector<std::pair<uint64_t, std::unique_ptr<WaitSlot>>> waiters_;
    uint64_t next_id_ = 1;
};

inline void complete_all(std::vector<std::unique_ptr<WaitSlot>> slots, std::error_code ec = {}) {
    for (auto& s : slots) s->complete(ec);
}

// Waits until `ready(state)` holds, checked under state->mutex when the wait starts and after
// every wake of `list`. Completes with operation_aborted when cancelled. Consumes nothing, so a
// cancelled or unchosen wait loses no value.
template <typename State, typename Ready, typename Token>
auto async_wait_ready(std::shared_ptr<State> state, WaiterList State::*list, Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = std::move(state), list, ready = std::move(ready)](auto handler) mutable {
            using H = std::decay_t<decltype(handler)>;
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(state->mutex);
            if (ready(*state)) {
                lock.unlock();
                WaitSlotImpl<H>(std::move(handler)).complete({});
                return;
            }
            WaiterList& waiters = (*state).*list;
            const uint64_t id = waiters.reserve_id();
            if (slot.is_connected()) {
                std::weak_ptr<State> weak = state;
                slot.assign([weak, list, id](asio::cancellation_type) {
                    auto s = weak.lock();
                    if (!s) return;
                    std::unique_ptr<WaitSlot> w;
                    {
                        std::lock_guard l(s->mutex);
                        w = ((*s).*list).remove(id);
                    }
                    if (w) w->complete(asio::error::operation_aborted);
                });
            }
            waiters.add(id, std::make_unique<WaitSlotImpl<H>>(std::move(handler)));
        },
        token);
}

}  // namespace moxu::detail
