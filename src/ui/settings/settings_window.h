#pragma once

// The settings window: a sidebar of nine sections, a stack of pages, Cancel and Save. One window
// at a time; the tray's settings command opens it through `open_settings_window`.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/tray_command.h"
#include "core/wiped.h"

namespace moxu {
class LocalizationManager;
class ThemeManager;
class OCRLanguageService;
class ClipboardController;
namespace database {
class SettingsRepository;
class ClipboardRepository;
class AnalyticsRepository;
}  // namespace database
}  // namespace moxu

namespace moxu::ui::settings {

// What the window works with. Everything but the settings store and the localization may be
// missing; the controls that need a missing service then do nothing (and log why).
struct SettingsWindowContext {
    std::shared_ptr<database::SettingsRepository> settings;
    std::shared_ptr<database::ClipboardRepository> clipboard;
    std::shared_ptr<LocalizationManager> localization;
    std::shared_ptr<ThemeManager> themes;
    std::shared_ptr<OCRLanguageService> ocr_languages;
    // Handed the new auto-clear and blocklist settings once, by the first successful Save.
    std::shared_ptr<ClipboardController> controller;
    // Usage counters for the backups; empty while the counters are off.
    std::shared_ptr<database::AnalyticsRepository> analytics;
    std::optional<RebuildSender> rebuild;
    // Turns the PrintScreen takeover on (starting its hook once) or off.
    std::function<void(bool enabled)> set_printscreen_takeover;
    // Opens the OCR language manager; `on_closed` runs when its window goes.
    std::function<Status(std::function<void()> on_closed)> open_ocr_language_manager;
    // Runs the first-run setup wizard again (nested main loop).
    std::function<void()> run_setup_wizard;
    // Asks for the history lock's password before an export; default: the GTK unlock prompt.
    std::function<std::unique_ptr<WipedText>()> prompt_unlock_clipboard;
    // The program registered for "Start at login" and "Open with"; default: this executable.
    std::optional<std::filesystem::path> executable;
};

// Builds and shows the window (success also when one is open already). Main thread only.
Status open_settings_window(SettingsWindowContext context);
bool settings_window_is_open();
// The open window, or null.
GtkWidget* settings_window_widget();

// The section name without its leading pictogram: skips every character that is not a letter
// or digit of any script, then trims.
std::string strip_leading_symbol(std::string_view text);

}  // namespace moxu::ui::settings
