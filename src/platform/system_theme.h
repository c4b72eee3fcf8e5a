#pragma once

#include <cstdint>
#include <memory>

#include "core/result.h"

namespace moxu::platform {

// The desktop's light/dark choice and the toolkit's dark mode for our own windows. The theme
// module takes this interface, so its rules run in tests with an injected desktop.
class SystemTheme {
public:
    virtual ~SystemTheme() = default;

    // The desktop's choice in the form the theme rules are written for (Windows'
    // AppsUseLightTheme): 0 when the desktop prefers dark, 1 otherwise. An error when no source
    // of the setting could be read.
    virtual Result<std::uint32_t> read_apps_use_light_theme() = 0;

    // Asks the toolkit to draw the program's menus and dialogs dark or light. An error when
    // there is no toolkit to ask (GTK not started).
    virtual Status set_app_dark_mode(bool dark) = 0;
};

// The running desktop's: the desktop portal's org.freedesktop.appearance color-scheme, else
// GSettings' org.gnome.desktop.interface color-scheme when that schema exists; the app mode is
// GTK's gtk-application-prefer-dark-theme. One object for the whole process.
std::shared_ptr<SystemTheme> desktop_system_theme();

}  // namespace moxu::platform
