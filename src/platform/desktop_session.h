#pragma once

// Which kind of desktop session this process runs in, and what its desktop offers programs.
// Under Wayland the X11 services run on XWayland, where key grabs, root-window grabs, raw key
// events and synthetic input reach only X11 windows; the platform then takes its Wayland side
// (desktop portals, toolkit windows) wherever it has one. Chosen once at start.

#include <optional>
#include <string>
#include <string_view>

namespace moxu::platform {

enum class SessionKind { x11, wayland };

// XDG_SESSION_TYPE "wayland", or any WAYLAND_DISPLAY, is a Wayland session; everything else
// counts as X11. Each argument is absent when its variable is unset.
SessionKind session_kind_from(std::optional<std::string_view> session_type,
                              std::optional<std::string_view> wayland_display);

struct DesktopSession {
    SessionKind kind = SessionKind::x11;
    // XDG_CURRENT_DESKTOP as the session sets it ("GNOME", "KDE", "sway", "ubuntu:GNOME"); empty
    // when unset.
    std::string desktop;
    // Whether the session bus's desktop portal offers these interfaces.
    bool screenshot_portal = false;
    bool global_shortcuts_portal = false;

    bool wayland() const { return kind == SessionKind::wayland; }
};

// The desktop's name for people: "GNOME", "KDE Plasma", the first entry of XDG_CURRENT_DESKTOP
// for any other, "an unknown desktop" when it is empty.
std::string desktop_display_name(std::string_view current_desktop);

// Reads the environment and, under Wayland, asks the session bus which portal interfaces answer.
DesktopSession probe_desktop_session();

// The session the program chose at start (set_desktop_session). Until then: the environment's
// kind, with no portal known.
DesktopSession desktop_session();
void set_desktop_session(DesktopSession session);
inline bool wayland_session() { return desktop_session().wayland(); }

}  // namespace moxu::platform
