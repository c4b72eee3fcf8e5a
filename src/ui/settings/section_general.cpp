#include "platform/desktop_integration.h"
#include "platform/desktop_session.h"
#include "ui/settings/settings_internal.h"

namespace moxu::ui::settings {
namespace {

struct Spin {
    const char* label;
    const char* name;
    double min, max, step;
    uint64_t value;
    GtkWidget** target;
};

void add_spin_rows(GtkWidget* card, SettingsWindow& w, std::initializer_list<Spin> spins) {
    for (const Spin& s : spins) {
        *s.target = named_spin(s.name, s.min, s.max, s.step, s.value);
        gtk_box_pack_start(GTK_BOX(card), labelled_row(w.t(s.label), *s.target, 10), FALSE, FALSE, 0);
    }
}

}  // namespace

GtkWidget* build_general_page(SettingsWindow& w) {
    GtkWidget* page = page_box("settings_general_page", 8, 8);
    gtk_box_pack_start(GTK_BOX(page), page_title(w.t("settings.general_config")), FALSE, FALSE, 0);
    add_separator(page, 0);
    auto& wid = w.widgets;
    const auto& s = w.working;

    GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_name(columns, "settings_general_columns");
    gtk_box_set_homogeneous(GTK_BOX(columns), TRUE);
    GtkWidget* startup = settings_card(w.t("settings.startup_section"));
    wid.chk_start_windows = named_check("chk_start_windows", w.t("settings.start_with_windows"), s.start_with_windows);
    wid.chk_notifications = named_check("chk_notifications", w.t("settings.enable_notifications"), s.show_notifications);
    wid.chk_show_qr = named_check("chk_show_qr", w.t("settings.show_qr_on_startup"), s.show_qr_on_startup);
    wid.chk_open_with =
        named_check("chk_open_with", w.t("settings.open_with_context_menu"), platform::is_open_with_registered());
    wid.chk_replace_printscreen =
        named_check("chk_replace_printscreen", w.t("settings.replace_printscreen"), s.ocr_replace_printscreen);
    for (GtkWidget* c : {wid.chk_start_windows, wid.chk_notifications, wid.chk_show_qr, wid.chk_open_with,
                         wid.chk_replace_printscreen})
        gtk_box_pack_start(GTK_BOX(startup), c, FALSE, FALSE, 0);
    GtkWidget* captures = settings_card(w.t("settings.screen_captures_section"));
    add_spin_rows(captures, w,
                  {{"settings.captures_max_history_saved", "spin_captures_history", 10, 100, 10, s.capture_max_history_size,
                    &wid.spin_captures_history},
                   {"settings.captures_max_tray", "spin_captures_menu", 3, 10, 1, s.capture_max_in_menu,
                    &wid.spin_captures_menu},
                   {"settings.captures_max_window", "spin_captures_window", 5, 20, 5, s.capture_max_in_window,
                    &wid.spin_captures_window}});
    for (GtkWidget* card : {startup, captures}) {
        gtk_widget_set_hexpand(card, TRUE);
        gtk_box_pack_start(GTK_BOX(columns), card, TRUE, TRUE, 0);
    }
    gtk_box_pack_start(GTK_BOX(page), columns, FALSE, FALSE, 0);

    GtkWidget* clipboard = settings_card(w.t("settings.clipboard_history_card"));
    add_spin_rows(clipboard, w,
                  {{"settings.clipboard_max_saved_db", "spin_clipboard_history", 10, 100, 10, s.clipboard_history_max_items,
                    &wid.spin_clipboard_history},
                   {"settings.clipboard_max_window", "spin_clipboard_window", 5, 50, 5, s.clipboard_window_max_items,
                    &wid.spin_clipboard_window},
                   {"settings.clipboard_max_tray", "spin_clipboard_menu", 3, 20, 1, s.clipboard_menu_max_items,
                    &wid.spin_clipboard_menu}});
    wid.chk_paste_double_click = named_check("chk_paste_on_double_click", w.t("settings.clipboard_paste_on_double_click"),
                                             s.clipboard_paste_on_double_click);
    wid.chk_remember_position = named_check("chk_remember_window_position", w.t("settings.clipboard_remember_position"),
                                            s.clipboard_remember_window_position);
    if (platform::wayland_session()) {
        // Typing into the window before needs the desktop's remote-desktop consent there.
        gtk_widget_set_sensitive(wid.chk_paste_double_click, FALSE);
        gtk_widget_set_tooltip_text(wid.chk_paste_double_click, w.t("settings.wayland_paste_unavailable").c_str());
    }
    gtk_box_pack_start(GTK_BOX(clipboard), wid.chk_paste_double_click, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(clipboard), wid.chk_remember_position, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), clipboard, FALSE, FALSE, 0);

    GtkWidget* backup = settings_card(w.t("settings.backup_restore_section"));
    GtkWidget* export_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_style_context_add_class(gtk_widget_get_style_context(export_row), "settings-row");
    GtkWidget* export_label = gtk_label_new(w.t("settings.backup_export_free_label").c_str());
    gtk_widget_set_halign(export_label, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(export_row), export_label, TRUE, TRUE, 0);
    SettingsWindow* wp = &w;
    std::array<GtkWidget*, 3> export_buttons{};
    const std::array<const char*, 3> formats{"json", "csv", "txt"};
    for (size_t i = 0; i < 3; ++i) {
        std::string label = formats[i];
        for (char& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        export_buttons[i] = gtk_button_new_with_label(label.c_str());
        gtk_widget_set_name(export_buttons[i], (std::string("btn_export_") + formats[i]).c_str());
        const std::string format = formats[i];
        on_signal(export_buttons[i], "clicked", [wp, format] { export_clipboard_history(*wp, format); });
    }
    for (size_t i = 3; i-- > 0;) gtk_box_pack_end(GTK_BOX(export_row), export_buttons[i], FALSE, FALSE, 0);
    w.transfer_buttons.insert(w.transfer_buttons.end(), export_buttons.begin(), export_buttons.end());
    gtk_box_pack_start(GTK_BOX(backup), export_row, FALSE, FALSE, 0);
    GtkWidget* import_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_style_context_add_class(gtk_widget_get_style_context(import_row), "settings-row");
    GtkWidget* import_label = gtk_label_new(w.t("settings.backup_import_free_label").c_str());
    gtk_widget_set_halign(import_label, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(import_row), import_label, TRUE, TRUE, 0);
    GtkWidget* import = gtk_button_new_with_label(w.t("settings.backup_import_json_btn").c_str());
    gtk_widget_set_name(import, "btn_import_json");
    on_signal(import, "clicked", [wp] { import_json_backup(*wp); });
    w.transfer_buttons.push_back(import);
    gtk_box_pack_end(GTK_BOX(import_row), import, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(backup), import_row, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), backup, FALSE, FALSE, 0);

    GtkWidget* smart = settings_card(w.t("settings.smart_clipboard_section"));
    gtk_box_pack_start(GTK_BOX(smart), info_label(w.t("settings.smart_clipboard_desc"), 0.7), FALSE, FALSE, 0);
    wid.chk_smart_enabled =
        named_check("chk_smart_enabled", w.t("settings.smart_clipboard_enabled"), s.clipboard_smart_enabled);
    gtk_box_pack_start(GTK_BOX(smart), wid.chk_smart_enabled, FALSE, FALSE, 0);
    add_separator(smart, 0);
    const std::array<std::tuple<const char*, const char*, bool>, 7> detections{{
        {"settings.smart_detect_urls", "chk_smart_urls", s.clipboard_smart_detect_urls},
        {"settings.smart_detect_emails", "chk_smart_emails", s.clipboard_smart_detect_emails},
        {"settings.smart_detect_phones", "chk_smart_phones", s.clipboard_smart_detect_phones},
        {"settings.smart_detect_colors", "chk_smart_colors", s.clipboard_smart_detect_colors},
        {"settings.smart_detect_codes", "chk_smart_codes", s.clipboard_smart_detect_codes},
        {"settings.smart_detect_national_id", "chk_smart_cpf", s.clipboard_smart_detect_national_id},
        {"settings.smart_detect_json", "chk_smart_json", s.clipboard_smart_detect_json},
    }};
    for (size_t i = 0; i < detections.size(); ++i) {
        const auto& [label, name, on] = detections[i];
        wid.smart_checks[i] = named_check(name, w.t(label), on);
        gtk_widget_set_margin_start(wid.smart_checks[i], 20);
        gtk_widget_set_sensitive(wid.smart_checks[i], s.clipboard_smart_enabled);
        gtk_box_pack_start(GTK_BOX(smart), wid.smart_checks[i], FALSE, FALSE, 0);
    }
    on_signal(wid.chk_smart_enabled, "toggled", [wp] {
        const bool on = check_active(wp->widgets.chk_smart_enabled);
        for (GtkWidget* c : wp->widgets.smart_checks) gtk_widget_set_sensitive(c, on);
    });
    gtk_box_pack_start(GTK_BOX(page), smart, FALSE, FALSE, 0);
    return page;
}

}  // namespace moxu::ui::settings
