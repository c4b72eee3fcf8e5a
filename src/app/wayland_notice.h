#pragma once

// What a Wayland session leaves out, said once at start: a block in the log and one
// notification, so that nothing fails silently.

#include <functional>
#include <string>
#include <vector>

#include "localization/localization_manager.h"
#include "platform/desktop_session.h"

namespace moxu::app {

struct WaylandLimits {
    bool hotkeys = false;     // a GlobalShortcuts portal binds the hotkeys
    bool screenshot = false;  // a Screenshot portal takes the captures
};

// The localization keys of what is off, in the order the notification lists them.
std::vector<std::string> wayland_off_keys(const WaylandLimits& limits);

// Logs the block and, through `notify` (title, body), tells the user. Nothing under X11.
void announce_wayland_session(const platform::DesktopSession& session, const WaylandLimits& limits,
                              const LocalizationManager& texts,
                              const std::function<void(const std::string&, const std::string&)>& notify);

}  // namespace moxu::app
