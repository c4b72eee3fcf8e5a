#pragma once

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include "core/channels.h"
#include "core/runtime.h"

namespace moxu::test {

// The next value from a broadcast receiver, skipping lag notices; nothing when the channel is
// closed or no value comes within `timeout`.
template <typename T>
std::optional<T> next_broadcast(Runtime& rt, BroadcastReceiver<T>& rx, std::chrono::milliseconds timeout) {
    return rt.block_on([&rx, timeout]() -> asio::awaitable<std::optional<T>> {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto got = rx.try_recv();
            if (auto* e = std::get_if<T>(&got)) co_return std::move(*e);
            if (std::holds_alternative<Closed>(got)) co_return std::nullopt;
            if (std::holds_alternative<Lagged>(got)) continue;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
            std::vector<asio::awaitable<void>> branches;
            branches.push_back(rx.ready());
            branches.push_back(sleep_for(left));
            co_await select(std::move(branches));
        }
    }());
}

}  // namespace moxu::test
