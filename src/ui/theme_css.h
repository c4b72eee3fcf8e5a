#pragma once

// The program's light and dark style sheets on the GTK windows.
//
// Each window owns one style provider on its screen at priority 600, kept on the window as
// "theme_css_provider". Applying a sheet again replaces that provider, and destroying the window
// takes it off the screen, so repeated theme changes and many dialogs never pile providers up.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "themes/themes.h"

namespace moxu::ui {

inline constexpr unsigned kThemePriority = 600;
inline constexpr unsigned kWidgetPriority = 800;

std::string_view theme_sheet(bool dark);

// A window that paints its whole canvas itself (its own dark palette: settings, password
// windows, wizard, message boxes) carries this style class. The theme sheets then leave its
// backgrounds, texts and lists to its own sheet and style only the controls inside it.
inline constexpr const char* kOwnPaletteClass = "own-palette";
void mark_own_palette(GtkWidget* window);

// Puts the dark or light sheet (followed by `extra_rules`) on the widget's screen. A sheet that
// does not parse is dropped and the widget keeps the provider it had. Without a screen nothing
// happens.
void apply_theme_css(GtkWidget* widget, bool dark, std::string_view extra_rules = {});

// A sheet for the whole screen at `priority`, owned by `owner`: it stays on the screen while the
// owner lives and goes with it. A second sheet for the same owner replaces the first. Nothing
// happens without a screen or when the sheet does not parse.
void add_screen_css(GtkWidget* owner, std::string_view css, unsigned priority);

// Rules for this one widget's own style context (not its children), e.g. the flat buttons.
void add_widget_css(GtkWidget* widget, std::string_view css, unsigned priority = kWidgetPriority);

// Calls `apply` with the current theme at once and again, every 300 ms on the main context,
// for each change the theme manager announces; stops when the widget is destroyed or the
// manager drops the subscription.
void follow_theme(GtkWidget* widget, ThemeManager& themes, std::function<void(bool dark)> apply);

// An embedded resource ("css/theme_dark.css", "icons/pin.png"); empty when there is none.
std::span<const uint8_t> resource(std::string_view name);

}  // namespace moxu::ui
