#pragma once

// Synthetic keyboard input, the live key state and the active window (paste injection, the
// PrintScreen poll, giving the focus back after a window of ours closes).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/result.h"
#include "platform/input_types.h"

namespace moxu::platform {

struct KeyInput {
    uint32_t keysym = 0;
    bool down = true;
    bool operator==(const KeyInput&) const = default;
};

class InputInjection {
public:
    virtual ~InputInjection() = default;

    // Types the keys in order as if they came from the keyboard, into whatever has the focus.
    // Fails, sending nothing, when a key is not on the keyboard.
    virtual Result<void> send_keys(std::span<const KeyInput> keys) = 0;
    // Whether the key is down at this moment (any key that produces this keysym).
    virtual bool is_key_down(uint32_t keysym) = 0;
    // The window the user works in, or nothing.
    virtual std::optional<WindowId> active_window() = 0;
    // Brings the window to the front and gives it the keyboard focus.
    virtual Result<void> activate_window(WindowId window) = 0;
};

// Safe to use from any thread; calls are serialised on one connection to the display.
Result<std::unique_ptr<InputInjection>> create_input_injection();

}  // namespace moxu::platform
