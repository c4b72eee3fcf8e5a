#pragma once

// The small modal password windows: the unlock prompt and the "Set Tray Password" dialog, with
// the building blocks they share (also used by the encrypted backup dialogs). Each window runs a
// nested main loop on the main thread and is destroyed before its function returns.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tray_command.h"
#include "core/wiped.h"

namespace moxu {
class LocalizationManager;
namespace database {
class SettingsRepository;
}
}  // namespace moxu

namespace moxu::ui {

// --- building blocks ---------------------------------------------------------------------------
GtkWidget* dialog_window(int width);
void apply_dialog_css(GtkWidget* window);
struct DialogLayout {
    GtkWidget* root;
    GtkWidget* chrome;
    GtkWidget* body;
    GtkWidget* button_bar;
};
DialogLayout dialog_layout();
// Fills the title bar; its close button quits `loop` (as Cancel does) and a left-button press on
// the bar starts moving the window.
void dialog_chrome(GtkWidget* chrome, std::string_view title, GtkWidget* window, GMainLoop* loop);
GtkWidget* password_entry(std::optional<std::string_view> placeholder);
GtkWidget* dialog_label(std::string_view text);
GtkWidget* dialog_error_label();
GtkWidget* dialog_ok_button(std::string_view label);
GtkWidget* dialog_cancel_button();
// Shows `text` (plain) in red in the error label.
void show_dialog_error(GtkWidget* error_label, std::string_view text);

// --- prompts -------------------------------------------------------------------------------------
// The typed password (never empty), or nothing when the user cancelled. Without a display it
// asks nothing and gives nothing, so nothing locked opens. With an `owner` window the prompt
// goes with it: destroyed while the prompt waits, the prompt ends without a password.
std::unique_ptr<WipedText> prompt_password(std::string_view title, GtkWidget* owner = nullptr);
std::unique_ptr<WipedText> prompt_unlock_settings(const LocalizationManager& localization);
std::unique_ptr<WipedText> prompt_unlock_tray(const LocalizationManager& localization);
std::unique_ptr<WipedText> prompt_unlock_captures(const LocalizationManager& localization);
std::unique_ptr<WipedText> prompt_unlock_clipboard(const LocalizationManager& localization);

// --- password management (the settings window's password card) ----------------------------------
struct PasswordCard {
    GtkWidget* status_label = nullptr;
    GtkWidget* tray_switch = nullptr;
    GtkWidget* settings_switch = nullptr;
    GtkWidget* remove_button = nullptr;
    std::string status_set;      // t("settings.pwd_status_set")
    std::string status_not_set;  // t("settings.pwd_status_not_set")
    std::string failed_save;     // t("settings.pwd_failed_save")
    // The window the card is in: the password dialogs go with it, and then neither change the
    // password nor touch the card.
    GtkWidget* owner = nullptr;
};

// Asks for the new password twice (and for the current one when a password is stored) and stores
// its hash; updates the card and asks for a menu rebuild.
void show_set_password_dialog(const database::SettingsRepository& settings, PasswordCard& card, RebuildSender& rebuild);
// Asks for the current password, then removes it and turns both protections off.
void clear_tray_password(const database::SettingsRepository& settings, PasswordCard& card, RebuildSender& rebuild);

// Tests: called with each password window once it is on screen, to drive it through its widgets.
void set_password_window_observer(std::function<void(GtkWidget* window)> observer);

}  // namespace moxu::ui
