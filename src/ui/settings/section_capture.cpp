#include <system_error>

#include "localization/localization_manager.h"
#include "ui/dialogs.h"
#include "ui/settings/settings_internal.h"
#include "utils/data_folders.h"

namespace moxu::ui::settings {
namespace {

// Where every capture goes whatever the auto-save choice, as the capture processing writes it.
std::string captures_folder_shown() {
    std::filesystem::path folder = captures_folder();
    std::error_code ec;
    if (auto absolute = std::filesystem::absolute(folder, ec); !ec) folder = absolute.lexically_normal();
    gchar* shown = g_filename_display_name(folder.c_str());
    std::string text = shown;
    g_free(shown);
    return text;
}

}  // namespace

GtkWidget* build_capture_page(SettingsWindow& w) {
    GtkWidget* page = page_box("settings_capture_page", 6, 8);
    gtk_box_pack_start(GTK_BOX(page), page_title(w.t("settings.capture_config")), FALSE, FALSE, 3);
    add_separator(page, 5);
    GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_name(columns, "settings_capture_columns");
    gtk_box_pack_start(GTK_BOX(page), columns, FALSE, FALSE, 0);

    auto& wid = w.widgets;
    const auto& s = w.working;
    GtkWidget* display = settings_card(w.t("settings.capture_display_section"));
    wid.thumbnail_size_combo = combo_with("combo_capture_thumbnail_size",
                                          {w.t("settings.capture_thumbnail_small"), w.t("settings.capture_thumbnail_medium"),
                                           w.t("settings.capture_thumbnail_large")},
                                          static_cast<int>(s.capture_thumbnail_size), 200);
    wid.blur_mode_combo = combo_with("combo_capture_blur_mode",
                                     {w.t("settings.capture_blur_mode_strong"), w.t("settings.capture_blur_mode_fast")},
                                     s.capture_blur_mode == BlurMode::Fast ? 1 : 0, 200);
    gtk_box_pack_start(GTK_BOX(display), labelled_row(w.t("settings.capture_thumbnail_size"), wid.thumbnail_size_combo, 10),
                       FALSE, FALSE, 0);
    add_separator(display, 5);
    gtk_box_pack_start(GTK_BOX(display), labelled_row(w.t("settings.capture_blur_mode"), wid.blur_mode_combo, 10), FALSE,
                       FALSE, 0);

    GtkWidget* autosave = settings_card(w.t("settings.capture_autosave_header"));
    // Every capture is written to the pictures folder's "MoxuNotes"; auto-save only adds a copy
    // in the folder below (by default "Moxu Notes", a different folder), so both are named.
    GtkWidget* kept = info_label(w.ctx.localization->t_arg("settings.capture_kept_in", captures_folder_shown()), 0.7);
    gtk_widget_set_name(kept, "capture_kept_in_label");
    gtk_box_pack_start(GTK_BOX(autosave), kept, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(autosave), info_label(w.t("settings.capture_autosave_info"), 0.7), FALSE, FALSE, 0);
    wid.auto_save_check = named_check("chk_auto_save_screenshots", w.t("settings.capture_auto_save_toggle"),
                                      s.capture_auto_save_screenshots);
    gtk_widget_set_tooltip_text(wid.auto_save_check, w.t("settings.capture_auto_save_tooltip").c_str());
    gtk_box_pack_start(GTK_BOX(autosave), wid.auto_save_check, FALSE, FALSE, 5);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_margin_start(row, 25);
    gtk_box_pack_start(GTK_BOX(row), gtk_label_new(w.t("settings.folder").c_str()), FALSE, FALSE, 0);
    wid.screenshots_folder_entry = gtk_entry_new();
    gtk_widget_set_name(wid.screenshots_folder_entry, "entry_screenshots_folder");
    gtk_editable_set_editable(GTK_EDITABLE(wid.screenshots_folder_entry), FALSE);
    gtk_widget_set_size_request(wid.screenshots_folder_entry, 350, -1);
    gtk_widget_set_hexpand(wid.screenshots_folder_entry, TRUE);
    gchar* shown = g_filename_display_name(s.capture_screenshots_folder.c_str());
    gtk_entry_set_text(GTK_ENTRY(wid.screenshots_folder_entry), shown);
    g_free(shown);
    gtk_box_pack_start(GTK_BOX(row), wid.screenshots_folder_entry, TRUE, TRUE, 0);
    GtkWidget* browse = secondary_button(w.t("common.browse"), 100);
    gtk_widget_set_name(browse, "btn_browse_screenshots_folder");
    gtk_box_pack_start(GTK_BOX(row), browse, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(autosave), row, FALSE, FALSE, 0);
    GtkWidget* naming = info_label(w.t("settings.capture_file_naming_info"), 0.6);
    gtk_widget_set_margin_start(naming, 25);
    gtk_box_pack_start(GTK_BOX(autosave), naming, FALSE, FALSE, 0);

    for (GtkWidget* card : {display, autosave}) {
        gtk_widget_set_hexpand(card, TRUE);
        gtk_widget_set_valign(card, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(columns), card, FALSE, FALSE, 0);
    }

    SettingsWindow* wp = &w;
    on_signal(wid.thumbnail_size_combo, "changed", [wp] {
        const int pos = gtk_combo_box_get_active(GTK_COMBO_BOX(wp->widgets.thumbnail_size_combo));
        if (pos >= 0 && pos <= 2) wp->working.capture_thumbnail_size = static_cast<ThumbnailSize>(pos);
    });
    on_signal(browse, "clicked", [wp] {
        // Held across the chooser's nested loop; the entry is set only if the window is still open.
        const auto hold = wp->shared_from_this();
        GtkWidget* entry = wp->widgets.screenshots_folder_entry;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            wp->t("settings.select_screenshots_folder").c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
            wp->t("dialog.cancel").c_str(), GTK_RESPONSE_CANCEL, wp->t("common.select").c_str(), GTK_RESPONSE_ACCEPT,
            nullptr);
        gtk_widget_set_name(dialog, "settings_folder_chooser");
        const char* current = gtk_entry_get_text(GTK_ENTRY(entry));
        if (current && *current) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), current);
        if (run_modal(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT && hold->alive) {
            if (gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                gchar* text = g_filename_display_name(folder);
                gtk_entry_set_text(GTK_ENTRY(entry), text);
                g_free(text);
                g_free(folder);
            }
        }
        gtk_widget_destroy(dialog);
    });
    return page;
}

}  // namespace moxu::ui::settings
