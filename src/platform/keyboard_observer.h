#pragma once

// Watches the keyboard of the whole desktop without taking keys away from anybody (paste
// detection, the PrintScreen hook). Optionally takes PrintScreen over, so that no other program
// gets it while the takeover is on.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/input_types.h"

namespace moxu::platform {

struct KeyStroke {
    uint32_t keysym = 0;     // the key's unshifted keysym: Ctrl+Shift+V reports 'v'
    uint32_t modifiers = 0;  // Modifier bits held when the key went down
    bool operator==(const KeyStroke&) const = default;
};

// Called on the observer's thread for every key press on the desktop (autorepeat included);
// it must return at once.
using KeyStrokeHandler = std::function<void(const KeyStroke&)>;

class KeyboardObserver {
public:
    virtual ~KeyboardObserver() = default;

    // On: PrintScreen (with any modifiers) is held by us, so other programs no longer receive
    // it; it is still reported to the handler. Off: it goes where it always goes. Fails when
    // another program holds PrintScreen already.
    virtual Result<void> set_print_takeover(bool on) = 0;
    virtual bool print_takeover() const = 0;
};

// Starts the thread `thread_name` with its own connection to the display. Destroying the
// observer ends the takeover, stops the thread and closes the connection.
Result<std::unique_ptr<KeyboardObserver>> start_keyboard_observer(std::string thread_name,
                                                                 KeyStrokeHandler on_key_press);

}  // namespace moxu::platform
