#pragma once

// InputInjection without a display: records what was typed, keeps a key state the test sets,
// and plays the active window.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/input_injection.h"

namespace moxu::test {

class FakeInputInjection : public platform::InputInjection {
public:
    Result<void> send_keys(std::span<const platform::KeyInput> keys) override {
        std::lock_guard lock(mutex_);
        for (const auto& k : keys)
            if (missing_keys_.count(k.keysym)) return fail("Key is not on the keyboard");
        for (const auto& k : keys) {
            sent_.push_back(k);
            if (k.down)
                down_.insert(k.keysym);
            else
                down_.erase(k.keysym);
        }
        return {};
    }

    bool is_key_down(uint32_t keysym) override {
        std::lock_guard lock(mutex_);
        return down_.count(keysym) > 0;
    }

    std::optional<platform::WindowId> active_window() override {
        std::lock_guard lock(mutex_);
        return active_;
    }

    Result<void> activate_window(platform::WindowId window) override {
        std::lock_guard lock(mutex_);
        if (window == 0) return fail("Cannot activate the window");
        activations_.push_back(window);
        active_ = window;
        return {};
    }

    // --- test controls -------------------------------------------------------------------
    void set_key_down(uint32_t keysym, bool down) {
        std::lock_guard lock(mutex_);
        if (down)
            down_.insert(keysym);
        else
            down_.erase(keysym);
    }
    void set_active_window(std::optional<platform::WindowId> window) {
        std::lock_guard lock(mutex_);
        active_ = window;
    }
    void remove_key_from_keyboard(uint32_t keysym) {
        std::lock_guard lock(mutex_);
        missing_keys_.insert(keysym);
    }
    std::vector<platform::KeyInput> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<platform::WindowId> activations() const {
        std::lock_guard lock(mutex_);
        return activations_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<platform::KeyInput> sent_;
    std::set<uint32_t> down_;
    std::set<uint32_t> missing_keys_;
    std::optional<platform::WindowId> active_;
    std::vector<platform::WindowId> activations_;
};

}  // namespace moxu::test
