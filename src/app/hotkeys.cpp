#include "app/hotkeys.h"

namespace moxu::app {

std::atomic<bool> PRINTSCREEN_HOOK_ENABLED{false};
std::atomic<bool> PRINTSCREEN_PRESSED{false};
std::atomic<bool> PRINTSCREEN_WAS_DOWN{false};

std::optional<Hotkey> parse_hotkey(std::string_view) { return std::nullopt; }
void start_printscreen_hook() {}
void set_printscreen_hook_enabled(bool enabled) { PRINTSCREEN_HOOK_ENABLED = enabled; }

std::unique_ptr<HotkeyService> HotkeyService::init(const UserSettings&, Options options) {
    std::unique_ptr<HotkeyService> service(new HotkeyService());
    service->options_ = std::move(options);
    return service;
}
void HotkeyService::reload_if_changed(const database::SettingsRepository&) {}
std::optional<HotkeyAction> HotkeyService::poll() { return std::nullopt; }
RegisteredHotkeys HotkeyService::registered() const {
    std::lock_guard lock(registered_mutex_);
    return registered_;
}

}  // namespace moxu::app
