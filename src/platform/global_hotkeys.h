#pragma once

// System-wide hotkeys: a combination registered under an id reaches us wherever the focus is,
// and other programs do not see it while we hold it. Presses and releases queue up and are
// taken without blocking, once per turn of the app event loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/input_types.h"

namespace moxu::platform {

struct Accelerator {
    uint32_t modifiers = 0;  // Modifier bits
    uint32_t keysym = 0;     // see input_types.h; letters in either case name the same key
    bool operator==(const Accelerator&) const = default;
};

enum class HotkeyEventKind { pressed, released };

struct HotkeyEvent {
    uint32_t id = 0;
    HotkeyEventKind kind = HotkeyEventKind::pressed;
    bool operator==(const HotkeyEvent&) const = default;
};

// Native code of the error a registration fails with when the combination is taken, by another
// program or by an id of ours; the same number Windows gives (ERROR_HOTKEY_ALREADY_REGISTERED).
inline constexpr int kHotkeyAlreadyRegistered = 1409;

inline bool is_already_registered(const Error& error) { return error.has_native_code(kHotkeyAlreadyRegistered); }

class GlobalHotkeys {
public:
    virtual ~GlobalHotkeys() = default;

    // Takes the combination for the whole desktop, whatever the state of NumLock and CapsLock.
    // Fails with "Hotkey is already registered" (kHotkeyAlreadyRegistered) when another
    // program holds it, or when one of our ids holds it or `id` is in use.
    virtual Result<void> register_hotkey(uint32_t id, const Accelerator& accelerator) = 0;
    // The same, for a desktop that lists the shortcuts of each program and lets people change
    // their keys (the GlobalShortcuts portal): `name` is the shortcut's stable id there
    // ("screen_capture") and `description` what the desktop shows; the accelerator is only the
    // preferred key. Other desktops ignore both.
    virtual Result<void> register_shortcut(uint32_t id, const Accelerator& accelerator, const std::string& /*name*/,
                                           const std::string& /*description*/) {
        return register_hotkey(id, accelerator);
    }
    // Gives the combination back. Fails when `id` is not registered.
    virtual Result<void> unregister_hotkey(uint32_t id) = 0;
    // The oldest queued event, or nothing; never waits. A key held down gives one press (no
    // repeats) and one release.
    virtual std::optional<HotkeyEvent> try_next_event() = 0;
    // Whether PrintScreen is handed out by the desktop as one of these shortcuts (Wayland),
    // rather than taken over through the keyboard observer.
    virtual bool binds_print_screen() const { return false; }
};

// The desktop's hotkey manager: on X11 its own connection to the display and a thread that
// listens on it; under Wayland the desktop portal's GlobalShortcuts, and none where the desktop
// does not offer it. Destroying it gives every combination back and ends its thread.
Result<std::unique_ptr<GlobalHotkeys>> create_global_hotkeys();

}  // namespace moxu::platform
