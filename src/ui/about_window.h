#pragma once

// The About window: name, version and description, the features, the libraries the program
// runs on (their versions read at run time) and is built from, the licence, the credits, and
// the system information dialog. One window at a time; main thread only.

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>

#include "localization/localization_manager.h"
#include "themes/themes.h"

namespace moxu::about_window {

struct AppInfo {
    std::string_view name;
    std::string_view version;
    std::string_view description;
};
const AppInfo& app_info();

// The file beside the program that collects the libraries' licence notices.
inline constexpr std::string_view kThirdPartyNoticesFile = "THIRD-PARTY-NOTICES.txt";

// The Credits tab's text.
std::string credits_text();
// The system information dialog's text, one line per item.
std::string system_info_text();

// Opens the window; does nothing while one is open (it is not raised).
void show_about_window(std::shared_ptr<const LocalizationManager> localization, std::shared_ptr<ThemeManager> themes);
// The system information button: a modal dialog over the About window, until the user answers.
void show_system_info(GtkWindow* about, const LocalizationManager& localization);

bool is_open();
// The open window, or null.
GtkWidget* window();

}  // namespace moxu::about_window
