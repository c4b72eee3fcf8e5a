#include <atomic>

#include "clipboard/clipboard_controller.h"
#include "core/log.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "ocr/ocr_controller.h"
#include "ocr/ocr_language_service.h"
#include "ui/main_loop.h"
#include "ui/settings/settings_internal.h"
#include "ui/widgets.h"

namespace moxu::ui::settings {
namespace {

std::string display_name(const std::string& code) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"eng", "English"}, {"por", "Portuguese"}, {"spa", "Spanish"},  {"fra", "French"},   {"rus", "Russian"},
        {"chi_sim", "Chinese (Simplified)"},       {"deu", "German"},   {"ita", "Italian"},  {"jpn", "Japanese"},
        {"kor", "Korean"},
    };
    for (const auto& [c, name] : kNames)
        if (c == code) return std::string(name);
    return code;
}

std::string hint_markup(const SettingsWindow& w, int quality) {
    static constexpr std::array<const char*, 3> kHints{"settings.ocr_quality_hint_fast", "settings.ocr_quality_hint_normal",
                                                       "settings.ocr_quality_hint_accurate"};
    return "<small><i>" + markup_escape(w.t(kHints[static_cast<size_t>(std::clamp(quality, 0, 2))])) + "</i></small>";
}

void fill_language_combos(SettingsWindow& w, GtkWidget* count_label) {
    auto& wid = w.widgets;
    const auto& codes = w.installed_ocr;
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(wid.primary_ocr_combo));
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(wid.secondary_ocr_combo));
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(wid.secondary_ocr_combo), w.t("settings.option_none").c_str());
    if (codes.empty()) {
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(wid.primary_ocr_combo),
                                       w.t("settings.no_languages_installed").c_str());
        gtk_widget_set_sensitive(wid.primary_ocr_combo, FALSE);
    } else {
        gtk_widget_set_sensitive(wid.primary_ocr_combo, TRUE);
        for (const auto& code : codes) {
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(wid.primary_ocr_combo), display_name(code).c_str());
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(wid.secondary_ocr_combo), display_name(code).c_str());
        }
    }
    wid.ocr_language_codes = codes;
    gtk_label_set_text(GTK_LABEL(count_label),
                       w.ctx.localization->t_arg("settings.installed_language_count", std::to_string(codes.size())).c_str());
}

}  // namespace

GtkWidget* build_ocr_page(SettingsWindow& w) {
    GtkWidget* page = page_box("settings_ocr_page", 8, 8);
    gtk_box_pack_start(GTK_BOX(page), page_title(w.t("settings.ocr_config")), FALSE, FALSE, 3);
    add_separator(page, 5);
    GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_name(columns, "settings_ocr_columns");
    gtk_box_set_homogeneous(GTK_BOX(columns), TRUE);
    GtkWidget* left = settings_card(w.t("settings.ocr_languages_section"));
    GtkWidget* right = settings_card(w.t("settings.ocr_behavior_section"));
    for (GtkWidget* card : {left, right}) {
        gtk_widget_set_hexpand(card, TRUE);
        gtk_box_pack_start(GTK_BOX(columns), card, TRUE, TRUE, 0);
    }
    gtk_box_pack_start(GTK_BOX(page), columns, FALSE, FALSE, 0);

    auto& wid = w.widgets;
    const auto& s = w.working;
    wid.primary_ocr_combo = combo_with("combo_primary_ocr", {}, -1, 220);
    wid.secondary_ocr_combo = combo_with("combo_secondary_ocr", {}, -1, 220);
    GtkWidget* count = info_label("", 0.6);
    gtk_widget_set_name(count, "settings_ocr_language_count");
    fill_language_combos(w, count);
    const auto& codes = w.installed_ocr;
    if (!codes.empty()) {
        auto it = std::find(codes.begin(), codes.end(), s.ocr_default_language);
        gtk_combo_box_set_active(GTK_COMBO_BOX(wid.primary_ocr_combo),
                                 it == codes.end() ? 0 : static_cast<int>(it - codes.begin()));
    }
    int secondary = 0;
    if (s.ocr_secondary_language) {
        auto it = std::find(codes.begin(), codes.end(), *s.ocr_secondary_language);
        if (it != codes.end()) secondary = static_cast<int>(it - codes.begin()) + 1;
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(wid.secondary_ocr_combo), secondary);
    const int quality = std::min<int>(s.ocr_quality, 2);
    wid.ocr_quality_combo = combo_with("combo_ocr_quality",
                                       {w.t("settings.ocr_quality_fast"), w.t("settings.ocr_quality_normal"),
                                        w.t("settings.ocr_quality_accurate")},
                                       quality, 200);
    GtkWidget* hint = gtk_label_new(nullptr);
    gtk_widget_set_name(hint, "settings_ocr_quality_hint");
    gtk_label_set_markup(GTK_LABEL(hint), hint_markup(w, quality).c_str());
    gtk_widget_set_halign(hint, GTK_ALIGN_START);
    gtk_label_set_xalign(GTK_LABEL(hint), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(hint), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(hint), "settings-hint");
    GtkWidget* manage = secondary_button(w.t("settings.ocr_manage_languages"), 200);
    gtk_widget_set_halign(manage, GTK_ALIGN_START);

    gtk_box_pack_start(GTK_BOX(left), labelled_row(w.t("settings.primary_ocr_language"), wid.primary_ocr_combo, 10),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(left), labelled_row(w.t("settings.secondary_ocr_language"), wid.secondary_ocr_combo, 10),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(left), count, FALSE, FALSE, 0);
    add_separator(left, 5);
    gtk_box_pack_start(GTK_BOX(left), labelled_row(w.t("settings.ocr_quality_label"), wid.ocr_quality_combo, 10), FALSE,
                       FALSE, 0);
    gtk_box_pack_start(GTK_BOX(left), hint, FALSE, FALSE, 0);
    add_separator(left, 5);
    gtk_box_pack_start(GTK_BOX(left), manage, FALSE, FALSE, 0);

    wid.auto_ocr_check = named_check("chk_clipboard_auto_ocr", w.t("settings.enable_auto_ocr"), s.clipboard_auto_ocr);
    wid.ocr_history_check = named_check("chk_ocr_add_to_history", w.t("settings.add_ocr_history"), s.ocr_add_to_history);
    wid.ocr_sync_check = named_check("chk_ocr_sync_android", w.t("settings.sync_ocr_android"), s.ocr_sync_android);
    wid.ocr_code_mode_check = named_check("chk_ocr_code_mode", w.t("settings.ocr_code_mode"), s.ocr_code_mode);
    for (GtkWidget* c : {wid.auto_ocr_check, wid.ocr_history_check, wid.ocr_sync_check, wid.ocr_code_mode_check})
        gtk_box_pack_start(GTK_BOX(right), c, FALSE, FALSE, 0);

    if (codes.empty()) {
        GtkWidget* warning = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        gtk_widget_set_name(warning, "settings_ocr_warning");
        gtk_widget_set_margin_top(warning, 5);
        gtk_widget_set_margin_bottom(warning, 5);
        gtk_style_context_add_class(gtk_widget_get_style_context(warning), "settings-card");
        gtk_box_pack_start(GTK_BOX(warning), gtk_label_new("Warning:"), FALSE, FALSE, 0);
        GtkWidget* text = info_label(w.t("settings.no_ocr_languages_warning"), 1.0);
        gtk_widget_set_hexpand(text, TRUE);
        gtk_box_pack_start(GTK_BOX(warning), text, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(page), warning, FALSE, FALSE, 0);
    }

    SettingsWindow* wp = &w;
    struct Toggle {
        GtkWidget* check;
        const char* key;
        bool UserSettings::*field;
        std::atomic<bool>* flag;
    };
    for (const Toggle& t : {Toggle{wid.auto_ocr_check, "clipboard_auto_ocr", &UserSettings::clipboard_auto_ocr, &CLIPBOARD_AUTO_OCR},
                            Toggle{wid.ocr_history_check, "ocr_add_to_history", &UserSettings::ocr_add_to_history, nullptr},
                            Toggle{wid.ocr_sync_check, "ocr_sync_android", &UserSettings::ocr_sync_android, nullptr},
                            Toggle{wid.ocr_code_mode_check, "ocr_code_mode", &UserSettings::ocr_code_mode, &OCR_CODE_MODE}}) {
        on_signal(t.check, "toggled", [wp, t] {
            const bool on = check_active(t.check);
            if (!store_switch(*wp, t.check, t.key, on, "Failed to save OCR setting: ")) return;
            wp->working.*(t.field) = on;
            if (t.flag) t.flag->store(on);
        });
    }
    on_signal(wid.primary_ocr_combo, "changed", [wp] {
        const int pos = gtk_combo_box_get_active(GTK_COMBO_BOX(wp->widgets.primary_ocr_combo));
        const auto& codes = wp->widgets.ocr_language_codes;
        if (pos >= 0 && static_cast<size_t>(pos) < codes.size()) wp->working.ocr_default_language = codes[pos];
    });
    on_signal(wid.secondary_ocr_combo, "changed", [wp] {
        const int pos = gtk_combo_box_get_active(GTK_COMBO_BOX(wp->widgets.secondary_ocr_combo));
        const auto& codes = wp->widgets.ocr_language_codes;
        if (pos == 0) wp->working.ocr_secondary_language.reset();
        else if (pos > 0 && static_cast<size_t>(pos) <= codes.size()) wp->working.ocr_secondary_language = codes[pos - 1];
    });
    on_signal(wid.ocr_quality_combo, "changed", [wp, hint] {
        const int pos = gtk_combo_box_get_active(GTK_COMBO_BOX(wp->widgets.ocr_quality_combo));
        const int q = pos < 0 ? 1 : std::min(pos, 2);
        gtk_label_set_markup(GTK_LABEL(hint), hint_markup(*wp, q).c_str());
        if (pos >= 0) wp->working.ocr_quality = static_cast<uint8_t>(q);
    });
    on_signal(manage, "clicked", [wp, count] {
        LOG_INFO("Opening OCR Language Manager...");
        if (!wp->ctx.open_ocr_language_manager) {
            LOG_WARN("Failed to open Language Manager: not available");
            return;
        }
        // The manager outlives nothing of ours: the refill checks the window is still there.
        GWeakRef* ref = new GWeakRef;
        g_weak_ref_init(ref, wp->window);
        auto on_closed = [wp, count, ref] {
            idle_once([wp, count, ref] {
                GObject* alive = static_cast<GObject*>(g_weak_ref_get(ref));
                g_weak_ref_clear(ref);
                delete ref;
                if (!alive) return;
                g_object_unref(alive);
                if (wp->ctx.ocr_languages) wp->installed_ocr = wp->ctx.ocr_languages->list_installed_languages_blocking();
                fill_language_combos(*wp, count);
                if (!wp->installed_ocr.empty())
                    gtk_combo_box_set_active(GTK_COMBO_BOX(wp->widgets.primary_ocr_combo), 0);
                gtk_combo_box_set_active(GTK_COMBO_BOX(wp->widgets.secondary_ocr_combo), 0);
                LOG_INFO("OCR dropdowns refreshed: {} languages installed", wp->installed_ocr.size());
            });
        };
        if (Status opened = wp->ctx.open_ocr_language_manager(on_closed); !opened)
            LOG_WARN("Failed to open Language Manager: {}", opened.error().message());
    });
    return page;
}

}  // namespace moxu::ui::settings
