#include "app/wayland_notice.h"

#include "core/log.h"

namespace moxu::app {

std::vector<std::string> wayland_off_keys(const WaylandLimits& limits) {
    std::vector<std::string> keys;
    if (!limits.screenshot) keys.push_back("wayland.off_screenshot");
    if (!limits.hotkeys) keys.push_back("wayland.off_hotkeys");
    keys.push_back("wayland.off_paste");
    keys.push_back("wayland.off_blocklist");
    return keys;
}

void announce_wayland_session(const platform::DesktopSession& session, const WaylandLimits& limits,
                              const LocalizationManager& texts,
                              const std::function<void(const std::string&, const std::string&)>& notify) {
    if (!session.wayland()) return;
    LOG_INFO("🪟 Wayland session on {}: the program runs on XWayland; what differs here:",
             platform::desktop_display_name(session.desktop));
    if (limits.screenshot)
        LOG_INFO("   ✅ Screen capture through the desktop's Screenshot portal");
    else
        LOG_WARN("   ⛔ Screen capture: the desktop offers no Screenshot portal");
    if (limits.hotkeys)
        LOG_INFO("   ✅ Hotkeys through the desktop's GlobalShortcuts portal (the desktop gives the keys)");
    else
        LOG_WARN("   ⛔ Global hotkeys: the desktop offers no GlobalShortcuts portal; the tray icon's left click "
                 "and its menu start a capture");
    LOG_WARN("   ⛔ Clear after paste and paste into the previous window: they need the desktop's remote-desktop "
             "consent");
    LOG_WARN("   ⛔ Clipboard blocklist by program name: every copy's owner is the compositor; copies marked secret "
             "(x-kde-passwordManagerHint) are still left out");
    LOG_INFO("   ✅ Tray, notifications, clipboard history, theme, Secret Service and phone link work as on X11");

    std::string items;
    for (const std::string& key : wayland_off_keys(limits)) {
        if (!items.empty()) items += "; ";
        items += texts.t(key);
    }
    if (notify) notify(texts.t("wayland.notice_title"), texts.t_arg("wayland.notice_body", items));
}

}  // namespace moxu::app
