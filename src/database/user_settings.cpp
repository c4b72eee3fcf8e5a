#include "database/user_settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <functional>
#include <limits>
#include <unordered_map>

#include "core/text.h"
#include "platform/known_folders.h"

namespace moxu {
namespace {

template <typename E, size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
    return names[static_cast<size_t>(v)];
}

constexpr std::array<std::string_view, 3> kDensity = {"compact", "normal", "comfortable"};
constexpr std::array<std::string_view, 3> kThumb = {"small", "medium", "large"};
constexpr std::array<std::string_view, 4> kToolColor = {"red", "yellow", "black", "white"};
constexpr std::array<std::string_view, 2> kBlur = {"fast", "strong"};
constexpr std::array<std::string_view, 6> kBorder = {"violet", "neon_blue", "white", "red", "electric_yellow", "green"};
constexpr std::array<std::string_view, 3> kTheme = {"light", "dark", "system"};

}  // namespace

bool hotkey_allowed_globally(std::string_view text) {
    bool strong_modifier = false;
    std::string key;
    size_t start = 0;
    for (;;) {
        const size_t plus = text.find('+', start);
        std::string word(trim_white_space(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        if (word == "CTRL" || word == "CONTROL" || word == "ALT" || word == "WIN" || word == "SUPER" || word == "META")
            strong_modifier = true;
        else if (word != "SHIFT")
            key = word;
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (strong_modifier) return true;
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key[1] != '0') {
        int n = 0;
        for (char c : std::string_view(key).substr(1)) n = c >= '0' && c <= '9' && n >= 0 ? n * 10 + (c - '0') : -1;
        return n >= 1 && n <= 24;
    }
    static constexpr std::string_view kAlone[] = {"PRINTSCREEN", "PRTSC", "PRINT_SCREEN", "PRINT",
                                                  "PAUSE",       "BREAK", "SCROLLLOCK",   "SCROLL_LOCK"};
    return std::find(std::begin(kAlone), std::end(kAlone), key) != std::end(kAlone);
}

std::string_view stored_name(UiDensity v) { return name_of(v, kDensity); }
std::string_view stored_name(ThumbnailSize v) { return name_of(v, kThumb); }
std::string_view stored_name(CaptureToolColor v) { return name_of(v, kToolColor); }
std::string_view stored_name(BlurMode v) { return name_of(v, kBlur); }
std::string_view stored_name(SelectionBorderColor v) { return name_of(v, kBorder); }
std::string_view stored_name(ThemePreference v) { return name_of(v, kTheme); }
std::string_view stored_name(Language v) { return language_code(v); }

std::string_view display_name(UiDensity v) {
    constexpr std::array<std::string_view, 3> names = {"Compact", "Normal", "Comfortable"};
    return name_of(v, names);
}
std::string_view display_name(CaptureToolColor v) {
    constexpr std::array<std::string_view, 4> names = {"Red", "Yellow", "Black", "White"};
    return name_of(v, names);
}

UserSettings UserSettings::defaults() {
    UserSettings s;
    if (auto pictures = platform::known_folder(platform::KnownFolder::pictures)) {
        s.capture_screenshots_folder = *pictures / "Moxu Notes";
    } else {
        s.capture_screenshots_folder = ".";
    }
    return s;
}

namespace {

// ---- reading stored forms; nullopt = unparsable -------------------------------------------

std::optional<bool> read_bool(std::string_view v) {
    if (v == "true") return true;
    if (v == "false") return false;
    return std::nullopt;
}

template <typename T>
std::optional<T> read_count(std::string_view v) {
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty() || v[0] < '0' || v[0] > '9') return std::nullopt;
    uint64_t out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    if (out > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(out);
}

// The text is read as the content of a JSON string, so escapes are decoded before matching.
template <typename E, size_t N>
std::optional<E> read_enum(std::string_view v, const std::array<std::string_view, N>& names) {
    std::string decoded;
    try {
        auto j = nlohmann::json::parse("\"" + std::string(v) + "\"");
        decoded = j.get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == decoded) return static_cast<E>(i);
    }
    return std::nullopt;
}

std::optional<Language> read_language(std::string_view v) {
    constexpr std::array<std::string_view, 7> codes = {"en", "pt", "es", "fr", "de", "ru", "zh"};
    return read_enum<Language>(v, codes);
}

std::optional<std::vector<std::string>> read_list(std::string_view v) {
    try {
        auto j = nlohmann::json::parse(v);
        if (!j.is_array()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& item : j) {
            if (!item.is_string()) return std::nullopt;
            out.push_back(item.get<std::string>());
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> read_optional_text(std::string_view v) {
    std::string_view t = trim_white_space(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string write_list(const std::vector<std::string>& items) { return nlohmann::json(items).dump(); }

// ---- the field table ----------------------------------------------------------------------

// The record's built-in defaults: what an unparsable stored value falls back to.
const UserSettings& field_defaults() {
    static const UserSettings defaults;
    return defaults;
}

struct Field {
    std::string_view key;
    std::function<void(UserSettings&, std::string_view)> read;  // applies a stored text
    std::function<std::optional<std::string>(const UserSettings&)> write;  // nullopt = absent
};

template <bool UserSettings::*M>
Field bool_field(std::string_view key) {
    return {key,
            [](UserSettings& s, std::string_view v) { s.*M = read_bool(v).value_or(field_defaults().*M); },
            [](const UserSettings& s) { return std::optional<std::string>(s.*M ? "true" : "false"); }};
}

template <typename T, T UserSettings::*M>
Field count_field(std::string_view key, T unparsable) {
    return {key, [unparsable](UserSettings& s, std::string_view v) { s.*M = read_count<T>(v).value_or(unparsable); },
            [](const UserSettings& s) { return std::optional<std::string>(std::to_string(s.*M)); }};
}

template <typename E, E UserSettings::*M, size_t N>
Field enum_field(std::string_view key, const std::array<std::string_view, N>& names) {
    return {key,
            [&names](UserSettings& s, std::string_view v) { s.*M = read_enum<E>(v, names).value_or(field_defaults().*M); },
            [&names](const UserSettings& s) { return std::optional<std::string>(names[static_cast<size_t>(s.*M)]); }};
}

template <std::optional<std::string> UserSettings::*M>
Field optional_text_field(std::string_view key) {
    return {key, [](UserSettings& s, std::string_view v) { s.*M = read_optional_text(v); },
            [](const UserSettings& s) { return s.*M; }};
}

template <std::string UserSettings::*M>
Field text_field(std::string_view key) {
    return {key, [](UserSettings& s, std::string_view v) { s.*M = std::string(v); },
            [](const UserSettings& s) { return std::optional<std::string>(s.*M); }};
}

template <std::string HotkeySettings::*M>
Field hotkey_field(std::string_view key) {
    return {key, [](UserSettings& s, std::string_view v) { s.hotkey_settings.*M = std::string(v); },
            [](const UserSettings& s) { return std::optional<std::string>(s.hotkey_settings.*M); }};
}

template <std::vector<std::string> UserSettings::*M>
Field list_field(std::string_view key) {
    return {key, [](UserSettings& s, std::string_view v) { s.*M = read_list(v).value_or(field_defaults().*M); },
            [](const UserSettings& s) { return std::optional<std::string>(write_list(s.*M)); }};
}

const std::vector<Field>& fields() {
    using S = UserSettings;
    static const std::vector<Field> table = {
        bool_field<&S::start_with_windows>("start_with_windows"),
        bool_field<&S::show_notifications>("show_notifications"),
        bool_field<&S::show_qr_on_startup>("show_qr_on_startup"),
        {"language",
         [](S& s, std::string_view v) { s.language = read_language(v).value_or(Language::English); },
         [](const S& s) { return std::optional<std::string>(language_code(s.language)); }},
        enum_field<ThemePreference, &S::theme>("theme", kTheme),
        enum_field<UiDensity, &S::ui_density>("ui_density", kDensity),
        count_field<uint16_t, &S::server_port>("server_port", 8889),
        optional_text_field<&S::preferred_ip>("preferred_ip"),
        bool_field<&S::auto_connect>("auto_connect"),
        bool_field<&S::keep_alive>("keep_alive"),
        count_field<uint64_t, &S::clipboard_history_max_items>("clipboard_history_max_items", 100),
        count_field<uint64_t, &S::clipboard_menu_max_items>("clipboard_menu_max_items", 10),
        bool_field<&S::clipboard_sync_enabled>("clipboard_sync_enabled"),
        bool_field<&S::clipboard_auto_clear>("clipboard_auto_clear"),
        count_field<uint64_t, &S::clipboard_auto_clear_delay>("clipboard_auto_clear_delay", 10),
        bool_field<&S::clipboard_paste_on_double_click>("clipboard_paste_on_double_click"),
        bool_field<&S::clipboard_remember_window_position>("clipboard_remember_window_position"),
        bool_field<&S::clipboard_smart_enabled>("clipboard_smart_enabled"),
        bool_field<&S::clipboard_smart_detect_urls>("clipboard_smart_detect_urls"),
        bool_field<&S::clipboard_smart_detect_emails>("clipboard_smart_detect_emails"),
        bool_field<&S::clipboard_smart_detect_phones>("clipboard_smart_detect_phones"),
        bool_field<&S::clipboard_smart_detect_colors>("clipboard_smart_detect_colors"),
        bool_field<&S::clipboard_smart_detect_codes>("clipboard_smart_detect_codes"),
        bool_field<&S::clipboard_smart_detect_national_id>("clipboard_smart_detect_national_id"),
        bool_field<&S::clipboard_smart_detect_json>("clipboard_smart_detect_json"),
        list_field<&S::clipboard_blocklist>("clipboard_blocklist"),
        bool_field<&S::clipboard_clear_after_paste>("clipboard_clear_after_paste"),
        bool_field<&S::clipboard_protect_entries>("clipboard_protect_entries"),
        count_field<uint64_t, &S::capture_max_history_size>("capture_max_history_size", 100),
        count_field<uint64_t, &S::capture_max_in_menu>("capture_max_in_menu", 10),
        count_field<uint64_t, &S::capture_max_in_window>("capture_max_in_window", 20),
        enum_field<ThumbnailSize, &S::capture_thumbnail_size>("capture_thumbnail_size", kThumb),
        enum_field<CaptureToolColor, &S::capture_tool_color>("capture_tool_color", kToolColor),
        enum_field<BlurMode, &S::capture_blur_mode>("capture_blur_mode", kBlur),
        enum_field<SelectionBorderColor, &S::capture_selection_border_color>("capture_selection_border_color", kBorder),
        bool_field<&S::capture_auto_save_screenshots>("capture_auto_save_screenshots"),
        {"capture_screenshots_folder",
         [](S& s, std::string_view v) {
             std::string_view t = trim_white_space(v);
             if (!t.empty()) s.capture_screenshots_folder = std::filesystem::path(std::string(t));
         },
         [](const S& s) { return std::optional<std::string>(s.capture_screenshots_folder.string()); }},
        text_field<&S::ocr_default_language>("ocr_default_language"),
        optional_text_field<&S::ocr_secondary_language>("ocr_secondary_language"),
        bool_field<&S::ocr_auto_detect_language>("ocr_auto_detect_language"),
        list_field<&S::ocr_installed_languages>("ocr_installed_languages"),
        count_field<uint8_t, &S::ocr_quality>("ocr_quality", 1),
        bool_field<&S::ocr_add_to_history>("ocr_add_to_history"),
        bool_field<&S::ocr_sync_android>("ocr_sync_android"),
        bool_field<&S::ocr_replace_printscreen>("ocr_replace_printscreen"),
        bool_field<&S::ocr_code_mode>("ocr_code_mode"),
        bool_field<&S::clipboard_auto_ocr>("clipboard_auto_ocr"),
        hotkey_field<&HotkeySettings::clipboard_history>("hotkey_clipboard_history"),
        hotkey_field<&HotkeySettings::clipboard_images>("hotkey_clipboard_images"),
        hotkey_field<&HotkeySettings::connect_device>("hotkey_connect_device"),
        hotkey_field<&HotkeySettings::screen_capture>("hotkey_screen_capture"),
        hotkey_field<&HotkeySettings::quit>("hotkey_quit"),
        count_field<uint64_t, &S::clipboard_window_max_items>("clipboard_window_max_items", 30),
    };
    return table;
}

const Field* find_field(std::string_view key) {
    static const std::unordered_map<std::string_view, const Field*> index = [] {
        std::unordered_map<std::string_view, const Field*> m;
        for (const Field& f : fields()) m.emplace(f.key, &f);
        return m;
    }();
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace

bool is_record_key(std::string_view key) { return find_field(key) != nullptr; }

std::string_view alias_target(std::string_view key) {
    if (key == "auto_start") return "start_with_windows";
    if (key == "clipboard_smart_detect_cpf_cnpj") return "clipboard_smart_detect_national_id";
    return {};
}

ApplyOutcome apply_stored_value(UserSettings& settings, std::string_view key, std::string_view value) {
    std::string_view target = alias_target(key);
    if (const Field* f = find_field(target.empty() ? key : target)) {
        f->read(settings, value);
        return ApplyOutcome::applied;
    }
    if (key == "clipboard_history_enabled" || key == "minimize_to_tray" || key == "wizard_completed")
        return ApplyOutcome::ignored_legacy;
    static constexpr std::string_view kAccepted[] = {
        "security.tray_password_hash", "security.tray_password_enabled", "security.settings_password_enabled",
        "confirm.disable_all",         "confirm.clear_history",          "confirm.remove_items",
        "confirm.force_reset",         "confirm.exit_app",               "confirm.notify_image_saved"};
    for (std::string_view k : kAccepted) {
        if (k == key) return ApplyOutcome::accepted_without_field;
    }
    return ApplyOutcome::unknown;
}

StoredSettings to_stored(const UserSettings& settings) {
    StoredSettings out;
    for (const Field& f : fields()) {
        if (auto v = f.write(settings)) out.values.emplace_back(std::string(f.key), std::move(*v));
        else out.absent.emplace_back(f.key);
    }
    return out;
}

}  // namespace moxu
