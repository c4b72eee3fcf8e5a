#include <system_error>

#include "clipboard/clipboard_controller.h"
#include "clipboard/ui/clipboard_window.h"
#include "core/log.h"
#include "core/runtime.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "platform/desktop_integration.h"
#include "ui/dialogs.h"
#include "ui/settings/settings_internal.h"

namespace moxu::ui::settings {
namespace {

std::optional<std::filesystem::path> executable_path(const SettingsWindow& w) {
    if (w.ctx.executable) return w.ctx.executable;
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

void apply_start_with_login(const SettingsWindow& w, bool enabled) {
    if (enabled) {
        auto exe = executable_path(w);
        if (!exe) return;
        LOG_INFO("📝 Enabling auto-launch...");
        if (Status st = platform::enable_start_with_login(*exe); !st) {
            LOG_WARN("Failed to enable autostart: {}", st.error().message());
            return;
        }
        LOG_INFO("✅ Auto-launch enabled successfully");
        LOG_INFO("Autostart enabled successfully");
    } else {
        LOG_INFO("📝 Disabling auto-launch...");
        if (Status st = platform::disable_start_with_login(); !st) {
            LOG_WARN("Failed to disable autostart: {}", st.error().message());
            return;
        }
        LOG_INFO("✅ Auto-launch disabled successfully");
        LOG_INFO("Autostart disabled successfully");
    }
}

void apply_open_with(const SettingsWindow& w, bool enabled) {
    if (enabled) {
        auto exe = executable_path(w);
        if (!exe) return;
        if (Status st = platform::register_open_with(*exe); !st)
            LOG_WARN("Failed to register context menu: {}", st.error().message());
        return;
    }
    LOG_INFO("📝 Unregistering 'Open with Moxu Notes' context menu...");
    if (Status st = platform::unregister_open_with(); !st) {
        LOG_WARN("Failed to unregister context menu: {}", st.error().message());
        return;
    }
    LOG_INFO("✅ Context menu unregistered");
}

double spin(GtkWidget* s) {
    gtk_spin_button_update(GTK_SPIN_BUTTON(s));
    return gtk_spin_button_get_value(GTK_SPIN_BUTTON(s));
}

}  // namespace

void save_settings(SettingsWindow& w) {
    if (w.load_failed) return;  // what the window shows is not the user's record
    // Held across the dialogs below, whose nested loops let the user close the window meanwhile.
    const auto hold = w.shared_from_this();
    LOG_INFO("Saving settings...");
    auto& wid = w.widgets;
    UserSettings& s = w.working;

    std::optional<bool> start_with_login;
    if (const bool on = check_active(wid.chk_start_windows); on != s.start_with_windows) {
        s.start_with_windows = on;
        start_with_login = on;
        LOG_INFO("  Start with Windows: {}", on);
    }
    s.show_notifications = check_active(wid.chk_notifications);
    s.show_qr_on_startup = check_active(wid.chk_show_qr);
    s.open_with_context_menu = check_active(wid.chk_open_with);
    s.clipboard_blocklist = wid.blocklist;
    s.capture_auto_save_screenshots = check_active(wid.auto_save_check);
    s.ocr_replace_printscreen = check_active(wid.chk_replace_printscreen);
    const bool cleanup = check_active(wid.chk_cleanup_enabled);
    s.clipboard_auto_clear = cleanup && check_active(wid.chk_auto_clear_clipboard);
    s.clipboard_clear_after_paste = cleanup && check_active(wid.chk_clear_after_paste);
    s.clipboard_protect_entries = check_active(wid.chk_protect_entries);
    s.clipboard_paste_on_double_click = check_active(wid.chk_paste_double_click);
    s.clipboard_remember_window_position = check_active(wid.chk_remember_position);
    s.clipboard_history_max_items = spin_whole(spin(wid.spin_clipboard_history));
    s.clipboard_window_max_items = spin_whole(spin(wid.spin_clipboard_window));
    s.clipboard_menu_max_items = spin_whole(spin(wid.spin_clipboard_menu));
    s.capture_max_history_size = spin_whole(spin(wid.spin_captures_history));
    s.capture_max_in_menu = spin_whole(spin(wid.spin_captures_menu));
    s.capture_max_in_window = spin_whole(spin(wid.spin_captures_window));
    s.clipboard_auto_clear_delay = spin_whole(spin(wid.spin_auto_clear_delay));
    s.clipboard_smart_enabled = check_active(wid.chk_smart_enabled);
    bool* smart[] = {&s.clipboard_smart_detect_urls,   &s.clipboard_smart_detect_emails,
                     &s.clipboard_smart_detect_phones, &s.clipboard_smart_detect_colors,
                     &s.clipboard_smart_detect_codes,  &s.clipboard_smart_detect_national_id,
                     &s.clipboard_smart_detect_json};
    for (size_t i = 0; i < wid.smart_checks.size(); ++i) *smart[i] = check_active(wid.smart_checks[i]);
    s.capture_screenshots_folder = std::filesystem::path(gtk_entry_get_text(GTK_ENTRY(wid.screenshots_folder_entry)));
    std::string* hotkeys[] = {&s.hotkey_settings.connect_device, &s.hotkey_settings.clipboard_history,
                              &s.hotkey_settings.clipboard_images, &s.hotkey_settings.screen_capture,
                              &s.hotkey_settings.quit};
    for (size_t i = 0; i < wid.hotkey_entries.size(); ++i) {
        const std::string text = gtk_entry_get_text(GTK_ENTRY(wid.hotkey_entries[i]));
        if (!text.empty()) *hotkeys[i] = text;
    }
    if (int i = gtk_combo_box_get_active(GTK_COMBO_BOX(wid.tool_color_combo)); i >= 0)
        s.capture_tool_color = i <= 3 ? static_cast<CaptureToolColor>(i) : CaptureToolColor::Red;
    if (int i = gtk_combo_box_get_active(GTK_COMBO_BOX(wid.border_color_combo)); i >= 0)
        s.capture_selection_border_color = i <= 5 ? static_cast<SelectionBorderColor>(i) : SelectionBorderColor::Violet;
    if (int i = gtk_combo_box_get_active(GTK_COMBO_BOX(wid.blur_mode_combo)); i >= 0)
        s.capture_blur_mode = i == 1 ? BlurMode::Fast : BlurMode::Strong;

    LOG_INFO("  Show notifications: {}", s.show_notifications);
    LOG_INFO("  Show QR on startup: {}", s.show_qr_on_startup);
    LOG_INFO("  Auto-save screenshots: {}", s.capture_auto_save_screenshots);
    LOG_INFO("  Auto-clear clipboard enabled: {}", s.clipboard_auto_clear);
    LOG_INFO("  Screenshots folder: {}", s.capture_screenshots_folder.string());
    LOG_INFO("  Max clipboard history (database): {}", s.clipboard_history_max_items);
    LOG_INFO("  Max clipboard in window: {}", s.clipboard_window_max_items);
    LOG_INFO("  Max clipboard in menu: {}", s.clipboard_menu_max_items);
    LOG_INFO("  Max captures history: {}", s.capture_max_history_size);
    LOG_INFO("  Max captures in menu: {}", s.capture_max_in_menu);
    LOG_INFO("  Auto-clear clipboard delay: {} seconds", s.clipboard_auto_clear_delay);
    LOG_INFO("  Default capture color set to {}", display_name(s.capture_tool_color));

    if (auto adjusted = correct_limits(s)) {
        show_warning(w.gtk_window(), w.t("dialog.warning"), w.t("settings.validation.clipboard_max_adjusted_title"),
                     w.ctx.localization->t_args("settings.validation.clipboard_max_adjusted_detail",
                                                {std::to_string(adjusted->before), std::to_string(adjusted->after),
                                                 std::to_string(adjusted->menu)}));
        if (!w.alive) {
            LOG_INFO("Settings window closed: settings not saved");
            return;
        }
    }
    LOG_INFO("Final values to save:");
    LOG_INFO("   clipboard.max_history_size: {}", s.clipboard_history_max_items);
    LOG_INFO("   capture.max_in_menu: {}", s.capture_max_in_menu);
    LOG_INFO("   clipboard.auto_clear_clipboard: {}", s.clipboard_auto_clear);
    LOG_INFO("   clipboard.auto_clear_delay_seconds: {}", s.clipboard_auto_clear_delay);

    auto stored = w.ctx.settings->save_user_settings_changes(w.loaded, s);
    if (!stored) {
        LOG_WARN("Failed to save settings: {}", stored.error().message());
        // Nothing was written; a second Save compares with the same record again.
        if (start_with_login) s.start_with_windows = !*start_with_login;
        show_error(w.gtk_window(), w.t("dialog.error"),
                   w.ctx.localization->t_arg("messages.settings_save_error", stored.error().message()));
        return;
    }
    LOG_INFO("Settings saved successfully to database");
    // The tray menu shows several of these (entries, thumbnails, smart actions, shortcuts).
    if (w.ctx.rebuild) request_rebuild(*w.ctx.rebuild);
    const bool open_with = s.open_with_context_menu;
    w.loaded = *stored;
    w.loaded.open_with_context_menu = open_with;
    w.working = w.loaded;

    // The desktop follows the stored record, never a record that failed to store.
    if (start_with_login) apply_start_with_login(w, *start_with_login);
    apply_open_with(w, open_with);

    if (w.ctx.set_printscreen_takeover) w.ctx.set_printscreen_takeover(w.working.ocr_replace_printscreen);

    if (auto controller = std::exchange(w.controller, nullptr)) {
        LOG_INFO("Updating ClipboardController with new settings");
        controller->set_clear_after_paste(w.working.clipboard_clear_after_paste);
        if (Runtime::exists())
            spawn(apply_controller_settings_task(controller, w.working.clipboard_auto_clear,
                                                 w.working.clipboard_auto_clear_delay, w.working.clipboard_blocklist));
    } else {
        LOG_WARN("ClipboardController not available - settings saved but will only take effect after restart");
    }
    show_message(w.gtk_window(), w.t("dialog.success"), w.t("settings.saved"));
    CLIPBOARD_WINDOW_INVALIDATED = true;
    if (w.alive) close_window(w);
}

}  // namespace moxu::ui::settings
