#include "core/log.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "ui/settings/settings_internal.h"

namespace moxu::ui::settings {

GtkWidget* build_languages_page(SettingsWindow& w) {
    GtkWidget* page = page_box("settings_languages_page", 6, 8);
    auto& l = w.language;
    l.header = gtk_label_new("");
    gtk_widget_set_name(l.header, "settings_languages_header");
    gtk_widget_set_halign(l.header, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(page), l.header, FALSE, FALSE, 3);
    add_separator(page, 5);
    GtkWidget* card = settings_card(w.t("card.language"));
    l.description = info_label("", 1.0);
    gtk_widget_set_name(l.description, "settings_languages_desc");
    gtk_box_pack_start(GTK_BOX(card), l.description, FALSE, FALSE, 0);
    l.combo = combo_with("combo_language",
                         {"English", "Portuguese", "Spanish", "French", "German", "Russian", "Chinese (Simplified)"},
                         static_cast<int>(w.working.language), 180);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_style_context_add_class(gtk_widget_get_style_context(row), "settings-row");
    gtk_widget_set_hexpand(row, TRUE);
    l.row_label = gtk_label_new("");
    gtk_widget_set_name(l.row_label, "settings_languages_row_label");
    gtk_widget_set_halign(l.row_label, GTK_ALIGN_START);
    gtk_widget_set_hexpand(l.row_label, TRUE);
    gtk_box_pack_start(GTK_BOX(row), l.row_label, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(row), l.combo, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(card), row, FALSE, FALSE, 0);
    l.current_language = gtk_label_new("");
    gtk_widget_set_name(l.current_language, "settings_languages_current");
    gtk_widget_set_halign(l.current_language, GTK_ALIGN_START);
    gtk_widget_set_opacity(l.current_language, 0.7);
    gtk_box_pack_start(GTK_BOX(card), l.current_language, FALSE, FALSE, 0);
    l.restart_warning = info_label("", 0.6);
    gtk_widget_set_name(l.restart_warning, "settings_languages_restart_warning");
    gtk_box_pack_start(GTK_BOX(card), l.restart_warning, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), card, FALSE, FALSE, 0);
    return page;
}

void on_language_changed(SettingsWindow& w) {
    const int pos = gtk_combo_box_get_active(GTK_COMBO_BOX(w.language.combo));
    if (pos < 0) return;
    const Language chosen = pos < 7 ? static_cast<Language>(pos) : Language::English;
    w.ctx.localization->set_language(chosen);
    const Language current = w.ctx.localization->current_language();
    w.working.language = current;
    if (Status stored = w.ctx.settings->set("language", language_code(current)); !stored)
        LOG_WARN("Failed to persist language selection: {}", stored.error().message());
    refresh_texts(w);
}

}  // namespace moxu::ui::settings
