#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localization/language.h"
#include "themes/theme_preference.h"

namespace moxu {

enum class UiDensity { Compact, Normal, Comfortable };
enum class ThumbnailSize { Small, Medium, Large };
enum class CaptureToolColor { Red, Yellow, Black, White };
enum class BlurMode { Fast, Strong };
enum class SelectionBorderColor { Violet, NeonBlue, White, Red, ElectricYellow, Green };

// Stored (lowercase) names, in enumeration order.
std::string_view stored_name(UiDensity v);
std::string_view stored_name(ThumbnailSize v);
std::string_view stored_name(CaptureToolColor v);
std::string_view stored_name(BlurMode v);
std::string_view stored_name(SelectionBorderColor v);
std::string_view stored_name(ThemePreference v);
std::string_view stored_name(Language v);
// Names shown in log lines.
std::string_view display_name(UiDensity v);
std::string_view display_name(CaptureToolColor v);

// The five accelerator texts, each stored under its own key.
struct HotkeySettings {
    std::string clipboard_history = "Ctrl+Space";
    std::string clipboard_images = "Ctrl+Shift+Space";
    std::string connect_device = "Ctrl+Alt+C";
    std::string screen_capture = "Ctrl+Shift+S";
    std::string quit = "Ctrl+Shift+Q";

    static HotkeySettings defaults() { return {}; }
    bool operator==(const HotkeySettings&) const = default;
};

// A system-wide shortcut takes its key from every other program, so a key people type text
// with (Enter, Tab, Space, a letter, Shift+a letter) must come with Ctrl, Alt or Super. Keys
// nobody types with (F1–F24, Print, Pause, Scroll Lock) may stand alone. `text` is a shortcut
// text such as "Ctrl+Shift+S"; what the text says, not whether it parses, is judged.
bool hotkey_allowed_globally(std::string_view text);

// The user's settings record: one field per settings key, with the factory defaults.
struct UserSettings {
    bool start_with_windows = true;
    bool show_notifications = true;
    bool show_qr_on_startup = false;
    Language language = Language::English;
    ThemePreference theme = ThemePreference::System;
    UiDensity ui_density = UiDensity::Normal;
    uint16_t server_port = 8889;
    std::optional<std::string> preferred_ip;
    bool auto_connect = false;
    bool keep_alive = true;
    uint64_t clipboard_history_max_items = 100;
    uint64_t clipboard_menu_max_items = 10;
    bool clipboard_sync_enabled = false;
    bool clipboard_auto_clear = false;
    uint64_t clipboard_auto_clear_delay = 60;
    bool clipboard_paste_on_double_click = false;
    bool clipboard_remember_window_position = false;
    bool clipboard_smart_enabled = true;
    bool clipboard_smart_detect_urls = true;
    bool clipboard_smart_detect_emails = true;
    bool clipboard_smart_detect_phones = true;
    bool clipboard_smart_detect_colors = true;
    bool clipboard_smart_detect_codes = true;
    bool clipboard_smart_detect_national_id = true;
    bool clipboard_smart_detect_json = true;
    std::vector<std::string> clipboard_blocklist;
    bool clipboard_clear_after_paste = false;
    // Entry protection: single entries can be protected in the clipboard history window, which
    // shows them masked. Off, every entry shows in full; the stored marks stay for later.
    bool clipboard_protect_entries = true;
    uint64_t capture_max_history_size = 100;
    uint64_t capture_max_in_menu = 10;
    // The settings window offers 5 to 20; a larger default would be shown clipped and saved changed.
    uint64_t capture_max_in_window = 20;
    ThumbnailSize capture_thumbnail_size = ThumbnailSize::Small;
    CaptureToolColor capture_tool_color = CaptureToolColor::Red;
    BlurMode capture_blur_mode = BlurMode::Strong;
    SelectionBorderColor capture_selection_border_color = SelectionBorderColor::Violet;
    bool capture_auto_save_screenshots = false;
    std::filesystem::path capture_screenshots_folder = ".";
    std::string ocr_default_language = "eng";
    std::optional<std::string> ocr_secondary_language;
    bool ocr_auto_detect_language = true;
    std::vector<std::string> ocr_installed_languages = {"eng"};
    uint8_t ocr_quality = 1;
    bool ocr_add_to_history = true;
    bool ocr_sync_android = false;
    bool ocr_replace_printscreen = false;
    bool ocr_code_mode = false;
    bool clipboard_auto_ocr = false;
    HotkeySettings hotkey_settings;

    // Kept under its own key so the user's choice survives a restart.
    uint64_t clipboard_window_max_items = 30;
    // Held in memory only: the settings window's "Open with" check box.
    bool open_with_context_menu = false;

    // Every default; the screenshots folder is the pictures folder joined with "Moxu Notes", or
    // "." when there is no pictures folder.
    static UserSettings defaults();
    bool operator==(const UserSettings&) const = default;
};

// The record's keys and stored texts, in storing order. Absent optional values have no entry
// and are listed in `absent` instead.
struct StoredSettings {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> absent;
};
StoredSettings to_stored(const UserSettings& settings);

// How one (key, value) row changes the record. Unknown keys are reported so the loader can log.
enum class ApplyOutcome { applied, ignored_legacy, accepted_without_field, unknown };
ApplyOutcome apply_stored_value(UserSettings& settings, std::string_view key, std::string_view value);
// True when the key is a field key of the record (not an alias).
bool is_record_key(std::string_view key);
// The record key an alias stands for ("auto_start" -> "start_with_windows"), or empty.
std::string_view alias_target(std::string_view key);

}  // namespace moxu
