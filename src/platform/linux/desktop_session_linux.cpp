#include "platform/desktop_session.h"

#include <cstdlib>
#include <mutex>

#include "platform/linux/portal_request.h"

namespace moxu::platform {

namespace {

std::optional<std::string_view> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

std::mutex g_mutex;
std::optional<DesktopSession> g_chosen;

DesktopSession from_environment() {
    DesktopSession s;
    s.kind = session_kind_from(env("XDG_SESSION_TYPE"), env("WAYLAND_DISPLAY"));
    s.desktop = std::string(env("XDG_CURRENT_DESKTOP").value_or(""));
    return s;
}

bool contains_word(std::string_view list, std::string_view word) {
    size_t start = 0;
    while (start <= list.size()) {
        const size_t colon = list.find(':', start);
        std::string_view part = list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (part == word) return true;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return false;
}

}  // namespace

SessionKind session_kind_from(std::optional<std::string_view> session_type,
                              std::optional<std::string_view> wayland_display) {
    if (session_type && *session_type == "wayland") return SessionKind::wayland;
    if (wayland_display && !wayland_display->empty()) return SessionKind::wayland;
    return SessionKind::x11;
}

std::string desktop_display_name(std::string_view current_desktop) {
    if (contains_word(current_desktop, "KDE")) return "KDE Plasma";
    if (contains_word(current_desktop, "GNOME")) return "GNOME";
    if (current_desktop.empty()) return "an unknown desktop";
    return std::string(current_desktop.substr(0, current_desktop.find(':')));
}

DesktopSession probe_desktop_session() {
    DesktopSession s = from_environment();
    if (!s.wayland()) return s;
    auto bus = portal::session_bus();
    if (!bus) return s;
    constexpr std::chrono::milliseconds kProbe{2000};
    s.screenshot_portal = portal::has_interface(bus->get(), "org.freedesktop.portal.Screenshot", kProbe);
    s.global_shortcuts_portal = portal::has_interface(bus->get(), "org.freedesktop.portal.GlobalShortcuts", kProbe);
    return s;
}

DesktopSession desktop_session() {
    std::lock_guard lock(g_mutex);
    return g_chosen ? *g_chosen : from_environment();
}

void set_desktop_session(DesktopSession session) {
    std::lock_guard lock(g_mutex);
    g_chosen = std::move(session);
}

}  // namespace moxu::platform
