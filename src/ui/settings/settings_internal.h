#pragma once

// The settings window's shared state and the page builders. Private to the settings window.

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channels.h"
#include "database/clipboard_repo.h"
#include "database/user_settings.h"
#include "themes/themes.h"
#include "ui/settings/settings_window.h"

namespace moxu::ui::settings {

// Calls `f` on each emission of a signal whose handler takes only the instance (clicked,
// toggled, changed, notify::*); `f` lives as long as the connection.
void on_signal(gpointer instance, const char* signal, std::function<void()> f);

// The controls Save reads; filled by the pages as they are built.
struct SettingsWidgets {
    std::vector<std::string> ocr_language_codes;
    GtkWidget* primary_ocr_combo = nullptr;
    GtkWidget* secondary_ocr_combo = nullptr;
    GtkWidget* ocr_quality_combo = nullptr;
    GtkWidget* auto_ocr_check = nullptr;
    GtkWidget* ocr_history_check = nullptr;
    GtkWidget* ocr_sync_check = nullptr;
    GtkWidget* ocr_code_mode_check = nullptr;
    // Protection page
    GtkWidget* chk_cleanup_enabled = nullptr;
    GtkWidget* chk_auto_clear_clipboard = nullptr;
    GtkWidget* spin_auto_clear_delay = nullptr;
    GtkWidget* chk_clear_after_paste = nullptr;
    GtkWidget* chk_protect_entries = nullptr;
    std::vector<std::string> blocklist;  // the blocklist editor's working list
    GtkWidget* chk_automation_toolbar = nullptr;
    // General page
    GtkWidget* chk_start_windows = nullptr;
    GtkWidget* chk_open_with = nullptr;
    GtkWidget* chk_notifications = nullptr;
    GtkWidget* chk_show_qr = nullptr;
    GtkWidget* chk_replace_printscreen = nullptr;
    GtkWidget* chk_paste_double_click = nullptr;
    GtkWidget* chk_remember_position = nullptr;
    GtkWidget* spin_clipboard_history = nullptr;
    GtkWidget* spin_clipboard_window = nullptr;
    GtkWidget* spin_clipboard_menu = nullptr;
    GtkWidget* spin_captures_history = nullptr;
    GtkWidget* spin_captures_menu = nullptr;
    GtkWidget* spin_captures_window = nullptr;
    GtkWidget* chk_smart_enabled = nullptr;
    std::array<GtkWidget*, 7> smart_checks{};  // urls, emails, phones, colors, codes, cpf, json
    // Appearance
    GtkWidget* density_combo = nullptr;
    GtkWidget* theme_combo = nullptr;
    GtkWidget* tool_color_combo = nullptr;
    GtkWidget* border_color_combo = nullptr;
    // Capture
    GtkWidget* thumbnail_size_combo = nullptr;
    GtkWidget* blur_mode_combo = nullptr;
    GtkWidget* auto_save_check = nullptr;
    GtkWidget* screenshots_folder_entry = nullptr;
    // Shortcuts: connect device, clipboard history, clipboard images, screen capture, quit
    std::array<GtkWidget*, 5> hotkey_entries{};
};

struct LanguagePageWidgets {
    GtkWidget* combo = nullptr;
    GtkWidget* header = nullptr;
    GtkWidget* description = nullptr;
    GtkWidget* restart_warning = nullptr;
    GtkWidget* row_label = nullptr;
    GtkWidget* current_language = nullptr;
};

// One window's state, shared by its handlers; released when the window is destroyed. A handler
// that runs a nested main loop holds it (shared_from_this) across the loop and checks `alive`
// after it: the user may close the window meanwhile, which destroys every widget here.
struct SettingsWindow : std::enable_shared_from_this<SettingsWindow> {
    SettingsWindowContext ctx;
    UserSettings loaded;   // the record as read when the window opened (what Save compares with)
    UserSettings working;  // the working copy
    bool load_failed = false;
    bool alive = true;
    GtkWidget* window = nullptr;
    GtkWidget* stack = nullptr;
    GtkWidget* sidebar = nullptr;
    std::array<GtkWidget*, 9> sidebar_labels{};
    GtkWidget* header_title = nullptr;
    GtkWidget* header_subtitle = nullptr;
    GtkWidget* save_button = nullptr;
    GtkWidget* cancel_button = nullptr;
    GtkWidget* save_error_label = nullptr;
    std::array<GtkWidget*, 9> pages{};
    LanguagePageWidgets language;
    std::vector<std::string> installed_ocr;
    std::shared_ptr<ClipboardController> controller;  // taken by the first successful Save
    SettingsWidgets widgets;
    std::optional<MpscReceiver<ResolvedTheme>> theme_updates;
    // The export and import buttons, insensitive while one of them runs, and the bar that shows
    // how far it got.
    std::vector<GtkWidget*> transfer_buttons;
    GtkWidget* transfer_progress = nullptr;

    std::string t(std::string_view key) const;
    GtkWindow* gtk_window() const { return GTK_WINDOW(window); }
};

// --- building blocks ---------------------------------------------------------------------------
GtkWidget* settings_card(std::string_view title);
GtkWidget* wrap_page_scroller(GtkWidget* page);
GtkWidget* page_box(const char* name, int spacing, int margin);
GtkWidget* page_title(std::string_view text);  // "<b>text</b>", start-aligned
GtkWidget* info_label(std::string_view text, double opacity);
GtkWidget* named_check(const char* name, std::string_view label, bool active);
GtkWidget* labelled_row(std::string_view label, GtkWidget* control, int spacing);
GtkWidget* combo_with(const char* name, const std::vector<std::string>& entries, int active, int width);
// A spin button over [min, max] showing the nearest value of the range.
GtkWidget* named_spin(const char* name, double min, double max, double step, uint64_t value);
GtkWidget* secondary_button(std::string_view label, int width);
void add_separator(GtkWidget* box, int padding);
bool check_active(GtkWidget* check);
// Returns a check or switch to its other state; its store_switch handler stores nothing meanwhile.
void flip_back(GtkWidget* toggle);

// A single key as a boolean: missing or unreadable gives `fallback`, "false" false, else true.
bool read_bool_setting(const database::SettingsRepository& settings, std::string_view key, bool fallback);
// Stores "true"/"false" under `key` for a control that stores at once; on failure the control
// flips back (its handler not re-run), `warning` + error is logged and a warning dialog shown.
bool store_switch(SettingsWindow& w, GtkWidget* control, std::string_view key, bool value, std::string_view warning);

// --- pages -------------------------------------------------------------------------------------
GtkWidget* build_general_page(SettingsWindow& w);
GtkWidget* build_confirmations_page(SettingsWindow& w);
GtkWidget* build_appearance_page(SettingsWindow& w);
GtkWidget* build_languages_page(SettingsWindow& w);
GtkWidget* build_ocr_page(SettingsWindow& w);
GtkWidget* build_capture_page(SettingsWindow& w);
GtkWidget* build_shortcuts_page(SettingsWindow& w);
GtkWidget* build_about_page(SettingsWindow& w);
GtkWidget* build_protection_page(SettingsWindow& w);

void refresh_texts(SettingsWindow& w);
void on_language_changed(SettingsWindow& w);
void save_settings(SettingsWindow& w);
void close_window(SettingsWindow& w);

// --- density -----------------------------------------------------------------------------------
void apply_density_font(UiDensity density);
void apply_density_css(GtkWidget* widget, UiDensity density);
std::string density_css(UiDensity density);
std::string_view density_font(UiDensity density);

// --- shortcuts ---------------------------------------------------------------------------------
// "Ctrl+Shift+Alt+Super+Key" for a named key; nothing for a modifier alone or an unnamed key.
std::optional<std::string> hotkey_text(guint keyval, GdkModifierType state);

// --- save --------------------------------------------------------------------------------------
// A spin's value as a whole number: the fraction dropped, negatives 0.
uint64_t spin_whole(double value);
struct ClipboardLimitAdjustment {
    uint64_t before;
    uint64_t after;
    uint64_t menu;
};
// Raises the history sizes to the menu sizes where they are smaller; the clipboard one is
// reported (the user is told), the captures one only logged.
std::optional<ClipboardLimitAdjustment> correct_limits(UserSettings& settings);

// --- exports -----------------------------------------------------------------------------------
// A CSV cell value that a spreadsheet would read as a formula gets a leading "'".
std::string csv_text_cell(std::string_view text);
std::string csv_plain_cell(std::string_view text);
std::string export_csv(const std::vector<database::ClipboardRow>& rows);
std::string export_txt(const std::vector<database::ClipboardRow>& rows);
void export_clipboard_history(SettingsWindow& w, std::string_view format);
void import_json_backup(SettingsWindow& w);
void export_encrypted_backup(SettingsWindow& w);
void import_encrypted_backup(SettingsWindow& w);

}  // namespace moxu::ui::settings
