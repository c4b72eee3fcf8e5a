#pragma once

// KeyboardObserver without a display: the test "types" key strokes, which reach the handler on
// the test's thread, and can make the PrintScreen takeover fail as if another program held it.

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "platform/keyboard_observer.h"

namespace moxu::test {

class FakeKeyboardObserver : public platform::KeyboardObserver {
public:
    explicit FakeKeyboardObserver(platform::KeyStrokeHandler handler = {}, std::string thread_name = {})
        : handler_(std::move(handler)), thread_name_(std::move(thread_name)) {}

    Result<void> set_print_takeover(bool on) override {
        if (on && print_held_by_other_.load()) return fail("PrintScreen is held by another program");
        takeover_.store(on);
        return {};
    }
    bool print_takeover() const override { return takeover_.load(); }

    // --- test controls -------------------------------------------------------------------
    void type(platform::KeyStroke stroke) {
        std::lock_guard lock(mutex_);
        if (handler_) handler_(stroke);
    }
    // Whether PrintScreen would reach other programs now.
    bool other_programs_get_print() const { return !takeover_.load(); }
    void hold_print_by_other_program(bool held) { print_held_by_other_.store(held); }
    const std::string& thread_name() const { return thread_name_; }

private:
    std::mutex mutex_;
    platform::KeyStrokeHandler handler_;
    std::string thread_name_;
    std::atomic<bool> takeover_{false};
    std::atomic<bool> print_held_by_other_{false};
};

}  // namespace moxu::test
