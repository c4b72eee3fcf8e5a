#include "app/hotkeys.h"

#include <glib.h>

#include <array>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "database/settings_repository.h"
#include "platform/desktop_session.h"
#include "platform/keyboard_observer.h"

namespace moxu::app {

std::atomic<bool> PRINTSCREEN_HOOK_ENABLED{false};
std::atomic<bool> PRINTSCREEN_PRESSED{false};
std::atomic<bool> PRINTSCREEN_WAS_DOWN{false};

namespace {

constexpr auto kTriggerGap = std::chrono::milliseconds(700);

// PrintScreen without modifiers, as a shortcut of the desktop (Wayland). No settings text gives
// this combination: a global hotkey needs Ctrl, Alt or Super.
constexpr uint32_t kPrintScreenId = 0x2C;
constexpr uint32_t kPrintScreenKeysym = 0xff61;

// Stable ids and descriptions of the actions for desktops that list each program's shortcuts.
constexpr std::string_view kShortcutNames[] = {"connect_device", "clipboard_history", "clipboard_images",
                                                "screen_capture", "quit"};
constexpr std::string_view kShortcutDescriptions[] = {"Connect a phone", "Clipboard history", "Captures history",
                                                       "Screen capture", "Quit Moxu Notes Tray"};

struct KeyEntry {
    std::string_view word;
    uint32_t key_code;  // Windows virtual-key code: the key's number inside the identifier
    uint32_t keysym;
};

constexpr KeyEntry kNamedKeys[] = {
    {"SPACE", 0x20, platform::key::space},
    {"TAB", 0x09, platform::key::tab},
    {"ENTER", 0x0D, platform::key::enter},
    {"ESCAPE", 0x1B, platform::key::escape},
    {"ESC", 0x1B, platform::key::escape},
    {"BACKSPACE", 0x08, platform::key::backspace},
    {"DELETE", 0x2E, platform::key::delete_key},
    {"DEL", 0x2E, platform::key::delete_key},
    {"INSERT", 0x2D, platform::key::insert},
    {"INS", 0x2D, platform::key::insert},
    {"HOME", 0x24, platform::key::home},
    {"END", 0x23, platform::key::end},
    {"PAGEUP", 0x21, platform::key::page_up},
    {"PGUP", 0x21, platform::key::page_up},
    {"PAGEDOWN", 0x22, platform::key::page_down},
    {"PGDN", 0x22, platform::key::page_down},
    {"UP", 0x26, platform::key::up},
    {"DOWN", 0x28, platform::key::down},
    {"LEFT", 0x25, platform::key::left},
    {"RIGHT", 0x27, platform::key::right},
    {"PRINTSCREEN", 0x2C, platform::key::print},
    {"PRTSC", 0x2C, platform::key::print},
    {"PRINT_SCREEN", 0x2C, platform::key::print},
};

struct ParsedKey {
    uint32_t key_code;
    uint32_t keysym;
};

std::optional<ParsedKey> lookup_key(std::string_view word) {
    if (word.size() == 1) {
        const char c = word[0];
        if (c >= 'A' && c <= 'Z') return ParsedKey{uint32_t(c), uint32_t(c - 'A' + 'a')};
        if (c >= '0' && c <= '9') return ParsedKey{uint32_t(c), uint32_t(c)};
    }
    if (word.size() >= 2 && word.size() <= 3 && word[0] == 'F') {
        int n = 0;
        for (char c : word.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (word[1] != '0' && n >= 1 && n <= 12) return ParsedKey{uint32_t(0x70 + n - 1), platform::key::function_key(n)};
        return std::nullopt;
    }
    for (const KeyEntry& e : kNamedKeys)
        if (e.word == word) return ParsedKey{e.key_code, e.keysym};
    return std::nullopt;
}

std::optional<uint32_t> lookup_modifier(std::string_view word) {
    if (word == "CTRL" || word == "CONTROL") return kHotkeyControl;
    if (word == "SHIFT") return kHotkeyShift;
    if (word == "ALT") return kHotkeyAlt;
    if (word == "WIN" || word == "SUPER" || word == "META") return kHotkeySuper;
    return std::nullopt;
}

std::string upper_case(std::string_view text) {
    gchar* up = g_utf8_strup(text.data(), gssize(text.size()));
    std::string out = up ? up : "";
    g_free(up);
    return out;
}

std::string key_name(uint32_t key_code) {
    if ((key_code >= 'A' && key_code <= 'Z') || (key_code >= '0' && key_code <= '9')) return std::string(1, char(key_code));
    if (key_code >= 0x70 && key_code <= 0x7B) return "F" + std::to_string(key_code - 0x70 + 1);
    for (const KeyEntry& e : kNamedKeys) {
        if (e.key_code != key_code) continue;
        switch (key_code) {
            case 0x20: return "Space";
            case 0x09: return "Tab";
            case 0x0D: return "Enter";
            case 0x1B: return "Escape";
            case 0x08: return "Backspace";
            case 0x2E: return "Delete";
            case 0x2D: return "Insert";
            case 0x24: return "Home";
            case 0x23: return "End";
            case 0x21: return "PageUp";
            case 0x22: return "PageDown";
            case 0x26: return "Up";
            case 0x28: return "Down";
            case 0x25: return "Left";
            case 0x27: return "Right";
            case 0x2C: return "PrintScreen";
            default: return std::string(e.word);
        }
    }
    return "?";
}

std::string signature_of(const std::array<std::string, 5>& texts) {
    return texts[0] + "|" + texts[1] + "|" + texts[2] + "|" + texts[3] + "|" + texts[4];
}

// Registration order: connect device, clipboard history, clipboard images, screen capture, quit.
std::array<std::string, 5> ordered_texts(const HotkeySettings& s) {
    return {s.connect_device, s.clipboard_history, s.clipboard_images, s.screen_capture, s.quit};
}

std::array<std::optional<Hotkey>*, 5> slots(RegisteredHotkeys& r) {
    return {&r.connect_device, &r.clipboard_history, &r.clipboard_images, &r.screen_capture, &r.quit};
}

std::string slot_text(const std::optional<Hotkey>& slot) { return slot ? slot->description() : "None"; }

// The process-wide observer behind the PrintScreen takeover. Created once, kept until exit.
struct PrintHook {
    std::mutex mutex;
    std::unique_ptr<platform::KeyboardObserver> observer;
};
PrintHook& print_hook() {
    static PrintHook* hook = new PrintHook();  // lives until the process ends, as the thread does
    return *hook;
}

void apply_takeover(bool on) {
    PrintHook& hook = print_hook();
    std::lock_guard lock(hook.mutex);
    if (!hook.observer || hook.observer->print_takeover() == on) return;
    if (auto set = hook.observer->set_print_takeover(on); !set)
        LOG_WARN("⚠️  PrintScreen takeover unavailable: {}", set.error().message());
}

}  // namespace

std::string_view hotkey_action_name(HotkeyAction action) {
    switch (action) {
        case HotkeyAction::ConnectDevice: return "ConnectDevice";
        case HotkeyAction::ClipboardHistory: return "ClipboardHistory";
        case HotkeyAction::ClipboardImages: return "ClipboardImages";
        case HotkeyAction::ScreenCapture: return "ScreenCapture";
        case HotkeyAction::Quit: return "Quit";
    }
    return "Unknown";
}

platform::Accelerator Hotkey::accelerator() const {
    uint32_t mods = 0;
    if (modifiers & kHotkeyAlt) mods |= platform::kModAlt;
    if (modifiers & kHotkeyControl) mods |= platform::kModControl;
    if (modifiers & kHotkeyShift) mods |= platform::kModShift;
    if (modifiers & kHotkeySuper) mods |= platform::kModSuper;
    return {mods, keysym};
}

std::string Hotkey::description() const {
    std::string out;
    if (modifiers & kHotkeyControl) out += "Ctrl+";
    if (modifiers & kHotkeyAlt) out += "Alt+";
    if (modifiers & kHotkeyShift) out += "Shift+";
    if (modifiers & kHotkeySuper) out += "Super+";
    return out + key_name(key_code);
}

std::optional<Hotkey> parse_hotkey(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;

    uint32_t modifiers = 0;
    std::optional<ParsedKey> key;
    size_t start = 0;
    for (;;) {
        const size_t plus = trimmed.find('+', start);
        const std::string_view part =
            trim_white_space(trimmed.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        const std::string word = upper_case(part);
        if (auto mod = lookup_modifier(word)) {
            modifiers |= *mod;
        } else {
            key = lookup_key(word);  // an unknown word (an empty part too) clears the key
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (!key) return std::nullopt;
    Hotkey hotkey;
    hotkey.modifiers = modifiers;
    hotkey.key_code = key->key_code;
    hotkey.keysym = key->keysym;
    hotkey.id = (modifiers << 16) | key->key_code;
    return hotkey;
}

std::string read_setting_string(const database::SettingsRepository& settings, std::string_view key) {
    auto value = settings.get(key);
    if (!value || !value->has_value()) return "";
    return **value;
}

std::optional<Hotkey> register_hotkey(platform::GlobalHotkeys* manager, const Hotkey& hotkey, std::string_view label,
                                      std::string_view shortcut_name) {
    if (!manager) return std::nullopt;
    std::string description;
    for (size_t i = 0; i < std::size(kShortcutNames); ++i)
        if (kShortcutNames[i] == shortcut_name) description = std::string(kShortcutDescriptions[i]);
    auto registered = shortcut_name.empty()
                          ? manager->register_hotkey(hotkey.id, hotkey.accelerator())
                          : manager->register_shortcut(hotkey.id, hotkey.accelerator(), std::string(shortcut_name),
                                                       description);
    if (!registered) {
        const std::string reason = platform::is_already_registered(registered.error())
                                       ? "Hotkey is already registered"
                                       : registered.error().message();
        LOG_WARN("   ⚠️  {} failed: {}", label, reason);
        return std::nullopt;
    }
    LOG_INFO("   ✅ {} registered", label);
    return hotkey;
}

RegisteredHotkeys register_hotkeys(platform::GlobalHotkeys* manager, const HotkeySettings& settings) {
    static constexpr std::string_view kLabels[] = {" (Connect)", " (Clipboard)", " (Clipboard Images)",
                                                   " (Screen Capture)", " (Quit)"};
    const auto texts = ordered_texts(settings);
    const auto defaults = ordered_texts(HotkeySettings::defaults());
    RegisteredHotkeys out;
    auto out_slots = slots(out);
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string text = texts[i];
        if (!text.empty() && !hotkey_allowed_globally(text)) {
            // A stored bare key (Enter, a letter) would be taken from every program on the desktop.
            LOG_WARN("⚠️  Hotkey {}{} refused: it needs Ctrl, Alt or Super; using {}", text, kLabels[i], defaults[i]);
            text = defaults[i];
        }
        if (auto parsed = parse_hotkey(text))
            *out_slots[i] = register_hotkey(manager, *parsed, text + std::string(kLabels[i]), kShortcutNames[i]);
    }
    out.signature = signature_of(texts);
    return out;
}

void start_printscreen_hook() {
    // Under Wayland no program may watch the keyboard; PrintScreen is then one of the desktop's
    // shortcuts, bound by the hotkey service.
    if (platform::wayland_session()) return;
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    // The observer runs its own thread, named as the hook thread always was; it reports every key
    // press, and a PrintScreen press counts only while the takeover is on.
    auto observer = platform::start_keyboard_observer("printscreen-hook", [](const platform::KeyStroke& stroke) {
        if (stroke.keysym == platform::key::print && PRINTSCREEN_HOOK_ENABLED.load()) PRINTSCREEN_PRESSED.store(true);
    });
    if (!observer) {
        LOG_WARN("⚠️  Failed to install WH_KEYBOARD_LL hook: {}", observer.error().message());
        return;
    }
    LOG_INFO("⌨️  WH_KEYBOARD_LL hook installed (PrintScreen intercept)");
    {
        PrintHook& hook = print_hook();
        std::lock_guard lock(hook.mutex);
        hook.observer = std::move(*observer);
    }
    apply_takeover(PRINTSCREEN_HOOK_ENABLED.load());
}

void set_printscreen_hook_enabled(bool enabled) {
    PRINTSCREEN_HOOK_ENABLED.store(enabled);
    if (enabled) start_printscreen_hook();
    apply_takeover(enabled);
}

std::chrono::steady_clock::time_point HotkeyService::now() const {
    return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

std::unique_ptr<HotkeyService> HotkeyService::init(const UserSettings& settings, Options options) {
    std::unique_ptr<HotkeyService> service(new HotkeyService());
    service->options_ = std::move(options);
    LOG_INFO("⌨️  Initializing global hotkeys (best-effort)...");

    auto manager = service->options_.create_manager ? service->options_.create_manager()
                                                    : platform::create_global_hotkeys();
    const bool takeover = settings.ocr_replace_printscreen;
    if (manager) {
        service->manager_ = std::move(*manager);
        RegisteredHotkeys registered = register_hotkeys(service->manager_.get(), settings.hotkey_settings);
        if (takeover && service->manager_->binds_print_screen()) {
            PRINTSCREEN_HOOK_ENABLED.store(true);
            service->bind_print_shortcut(true);
        } else if (takeover) {
            set_printscreen_hook_enabled(true);
            LOG_INFO("   ✅ PrintScreen (Screen Capture) — low-level hook active");
        }
        size_t count = takeover ? 1 : 0;
        for (auto* slot : slots(registered))
            if (*slot) ++count;
        if (count > 0)
            LOG_INFO("✅ {} hotkeys registered", count);
        else
            LOG_WARN("⚠️  No hotkeys registered — all shortcuts in use by other apps");
        service->registered_ = std::move(registered);
    } else {
        LOG_WARN("Global hotkeys unavailable in this environment: {}", manager.error().message());
        LOG_WARN("Continuing without global hotkeys");
        if (takeover) {
            set_printscreen_hook_enabled(true);
            LOG_INFO("   ✅ PrintScreen (Screen Capture) — low-level hook active (hotkey manager unavailable)");
        }
    }
    service->last_trigger_ = service->now();
    return service;
}

void HotkeyService::reload_if_changed(const database::SettingsRepository& settings) {
    auto stored = settings.get("ocr_replace_printscreen");
    const bool wanted = stored && stored->has_value() && **stored == "true";
    const bool was = PRINTSCREEN_HOOK_ENABLED.exchange(wanted);
    if (manager_ && manager_->binds_print_screen()) {
        if (!was && wanted) LOG_INFO("⌨️  PrintScreen hook enabled (runtime)");
        if (was && !wanted) LOG_INFO("⌨️  PrintScreen hook disabled (runtime)");
        bind_print_shortcut(wanted);
    } else if (!was && wanted) {
        set_printscreen_hook_enabled(true);
        LOG_INFO("⌨️  PrintScreen hook enabled (runtime)");
    } else if (was && !wanted) {
        apply_takeover(false);
        LOG_INFO("⌨️  PrintScreen hook disabled (runtime)");
    }

    HotkeySettings texts;
    texts.connect_device = read_setting_string(settings, "hotkey_connect_device");
    texts.clipboard_history = read_setting_string(settings, "hotkey_clipboard_history");
    texts.clipboard_images = read_setting_string(settings, "hotkey_clipboard_images");
    texts.screen_capture = read_setting_string(settings, "hotkey_screen_capture");
    texts.quit = read_setting_string(settings, "hotkey_quit");
    const std::string signature = signature_of(ordered_texts(texts));

    std::lock_guard lock(registered_mutex_);
    if (signature == registered_.signature) return;
    LOG_INFO("⌨️  Hotkey settings changed — reloading without restart...");
    if (manager_) {
        for (auto* slot : slots(registered_))
            if (*slot) (void)manager_->unregister_hotkey((*slot)->id);
    }
    registered_ = register_hotkeys(manager_.get(), texts);
    LOG_INFO("⌨️  Hotkeys reloaded (connect={} clipboard={} capture={} quit={})", slot_text(registered_.connect_device),
             slot_text(registered_.clipboard_history), slot_text(registered_.screen_capture),
             slot_text(registered_.quit));
}

std::optional<HotkeyAction> HotkeyService::poll() {
    if (PRINTSCREEN_HOOK_ENABLED.load() && options_.print_key_down) {
        const bool down = options_.print_key_down();
        const bool was_down = PRINTSCREEN_WAS_DOWN.exchange(down);
        if (down && !was_down) PRINTSCREEN_PRESSED.store(true);
    }

    std::lock_guard trigger_lock(trigger_mutex_);
    const auto now_instant = now();
    if (now_instant - last_trigger_ < kTriggerGap) return std::nullopt;

    if (PRINTSCREEN_PRESSED.exchange(false)) {
        last_trigger_ = now_instant;
        LOG_INFO("⌨️  Hotkey: PrintScreen (Screen Capture)");
        return HotkeyAction::ScreenCapture;
    }

    if (!manager_) return std::nullopt;
    std::optional<uint32_t> pressed;
    while (auto event = manager_->try_next_event()) {
        if (event->kind == platform::HotkeyEventKind::pressed && !pressed) pressed = event->id;
    }
    if (!pressed) return std::nullopt;
    last_trigger_ = now_instant;
    if (print_shortcut_ && *pressed == kPrintScreenId) {
        LOG_INFO("⌨️  Hotkey: PrintScreen (Screen Capture)");
        return HotkeyAction::ScreenCapture;
    }

    std::lock_guard registered_lock(registered_mutex_);
    static constexpr HotkeyAction kActions[] = {HotkeyAction::ConnectDevice, HotkeyAction::ClipboardHistory,
                                                HotkeyAction::ClipboardImages, HotkeyAction::ScreenCapture,
                                                HotkeyAction::Quit};
    auto registered_slots = slots(registered_);
    for (size_t i = 0; i < registered_slots.size(); ++i) {
        if (*registered_slots[i] && (*registered_slots[i])->id == *pressed) return kActions[i];
    }
    return std::nullopt;
}

void HotkeyService::bind_print_shortcut(bool wanted) {
    if (!manager_ || wanted == print_shortcut_) return;
    if (!wanted) {
        (void)manager_->unregister_hotkey(kPrintScreenId);
        print_shortcut_ = false;
        return;
    }
    auto bound = manager_->register_shortcut(kPrintScreenId, platform::Accelerator{0, kPrintScreenKeysym}, "printscreen",
                                             "Screen capture (PrintScreen)");
    if (!bound) {
        LOG_WARN("   ⚠️  PrintScreen (Screen Capture) failed: {}", bound.error().message());
        return;
    }
    print_shortcut_ = true;
    LOG_INFO("   ✅ PrintScreen (Screen Capture) — desktop shortcut");
}

RegisteredHotkeys HotkeyService::registered() const {
    std::lock_guard lock(registered_mutex_);
    return registered_;
}

}  // namespace moxu::app
