#pragma once

// Waiting with a deadline for what another process or thread does, which sends this thread no
// event to wait on.

#include <chrono>
#include <functional>
#include <thread>

namespace moxu::test {

// Asks `done` until it holds or `limit` passes.
inline bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace moxu::test
