#pragma once

// The five system-wide shortcuts of the settings and the PrintScreen takeover. Texts such as
// "Ctrl+Shift+S" are parsed, registered on the desktop, re-registered when the settings change,
// and presses come back as one HotkeyAction per poll (at most one every 700 ms).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "database/user_settings.h"
#include "platform/global_hotkeys.h"

namespace moxu::database {
class SettingsRepository;
}

namespace moxu::app {

enum class HotkeyAction { ConnectDevice, ClipboardHistory, ClipboardImages, ScreenCapture, Quit };
std::string_view hotkey_action_name(HotkeyAction action);

// Modifier bits of the identifier, the numbers Windows uses for its hotkey modifiers.
enum HotkeyModifier : uint32_t {
    kHotkeyAlt = 0x1,
    kHotkeyControl = 0x2,
    kHotkeyShift = 0x4,
    kHotkeySuper = 0x8,
};

struct Hotkey {
    uint32_t modifiers = 0;  // HotkeyModifier bits
    uint32_t key_code = 0;   // the key's number (the Windows virtual-key code)
    uint32_t keysym = 0;     // the same key for the desktop
    uint32_t id = 0;         // modifiers << 16 | key_code: equal combinations, equal ids

    platform::Accelerator accelerator() const;
    // "Ctrl+Shift+S"
    std::string description() const;
    bool operator==(const Hotkey&) const = default;
};

// Pure; no logging. The last non-modifier part decides the key; an unknown word clears it.
std::optional<Hotkey> parse_hotkey(std::string_view text);

// The stored text, or "" when the key is missing or cannot be read.
std::string read_setting_string(const database::SettingsRepository& settings, std::string_view key);

struct RegisteredHotkeys {
    std::string signature;  // the five texts as read, joined with "|"
    std::optional<Hotkey> connect_device;
    std::optional<Hotkey> clipboard_history;
    std::optional<Hotkey> clipboard_images;
    std::optional<Hotkey> screen_capture;
    std::optional<Hotkey> quit;
};

// `shortcut_name` names the action for desktops that list each program's shortcuts (the
// GlobalShortcuts portal: "screen_capture"); empty: a plain registration.
std::optional<Hotkey> register_hotkey(platform::GlobalHotkeys* manager, const Hotkey& hotkey, std::string_view label,
                                      std::string_view shortcut_name = {});
RegisteredHotkeys register_hotkeys(platform::GlobalHotkeys* manager, const HotkeySettings& settings);

// The PrintScreen takeover, process-wide. The observer thread "printscreen-hook" starts at most
// once per process; the flag switches its effect on and off at any time.
extern std::atomic<bool> PRINTSCREEN_HOOK_ENABLED;
extern std::atomic<bool> PRINTSCREEN_PRESSED;
extern std::atomic<bool> PRINTSCREEN_WAS_DOWN;
void start_printscreen_hook();
// Stores the flag and takes PrintScreen from (or gives it back to) the other programs; used by
// the hotkey reload and the settings window's save.
void set_printscreen_hook_enabled(bool enabled);

class HotkeyService {
public:
    struct Options {
        // Makes the hotkey manager; default: the desktop's (create_global_hotkeys).
        std::function<Result<std::unique_ptr<platform::GlobalHotkeys>>()> create_manager;
        // The live PrintScreen key state for the poll's own check; default: none (the observer
        // alone sees PrintScreen).
        std::function<bool()> print_key_down;
        // The clock of the 700 ms gate; default: steady_clock::now.
        std::function<std::chrono::steady_clock::time_point()> now;
    };

    static std::unique_ptr<HotkeyService> init(const UserSettings& settings, Options options = {});

    void reload_if_changed(const database::SettingsRepository& settings);
    std::optional<HotkeyAction> poll();

    RegisteredHotkeys registered() const;
    // Whether a hotkey manager runs (under Wayland: the desktop offers the GlobalShortcuts portal).
    bool has_manager() const { return manager_ != nullptr; }

private:
    // Under Wayland PrintScreen is one of the desktop's shortcuts: bound or given back with the
    // takeover setting.
    void bind_print_shortcut(bool wanted);
    HotkeyService() = default;
    std::chrono::steady_clock::time_point now() const;

    Options options_;
    std::unique_ptr<platform::GlobalHotkeys> manager_;
    mutable std::mutex registered_mutex_;
    RegisteredHotkeys registered_;
    std::mutex trigger_mutex_;
    std::chrono::steady_clock::time_point last_trigger_;
    bool print_shortcut_ = false;
};

}  // namespace moxu::app
