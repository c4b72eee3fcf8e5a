#include <fmt/format.h>

#include "core/log.h"
#include "ui/settings/settings_internal.h"

namespace moxu::ui::settings {
namespace {

struct DensityValues {
    const char* font;
    int combo_height, combo_pad, button_height, button_pad, spin_height, spin_pad, spin_button, spin_button_pad;
};
DensityValues density_values(UiDensity d) {
    switch (d) {
        case UiDensity::Compact: return {"Segoe UI 9", 24, 0, 26, 2, 20, 1, 18, 0};
        case UiDensity::Comfortable: return {"Segoe UI 11", 32, 2, 36, 5, 28, 3, 24, 2};
        default: return {"Segoe UI 10", 28, 1, 30, 3, 24, 2, 20, 1};
    }
}
std::string px(int v) { return v == 0 ? "0" : std::to_string(v) + "px"; }

int theme_position(ThemePreference p) {
    switch (p) {
        case ThemePreference::Light: return 1;
        case ThemePreference::Dark: return 2;
        default: return 0;
    }
}

}  // namespace

std::string_view density_font(UiDensity density) { return density_values(density).font; }

std::string density_css(UiDensity density) {
    const auto v = density_values(density);
    return fmt::format(
        "combobox box {{ min-height: {}px; padding-top: {}; padding-bottom: {}; }}\n"
        "button {{ min-height: {}px; padding-top: {}; padding-bottom: {}; }}\n"
        "spinbutton entry {{ min-height: {}px; padding-top: {}; padding-bottom: {}; }}\n"
        "spinbutton button {{ min-height: {}px; min-width: {}px; padding-top: {}; padding-bottom: {}; }}\n",
        v.combo_height, px(v.combo_pad), px(v.combo_pad), v.button_height, px(v.button_pad), px(v.button_pad),
        v.spin_height, px(v.spin_pad), px(v.spin_pad), v.spin_button, v.spin_button, px(v.spin_button_pad),
        px(v.spin_button_pad));
}

void apply_density_font(UiDensity density) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings || !g_object_class_find_property(G_OBJECT_GET_CLASS(settings), "gtk-font-name")) return;
    g_object_set(settings, "gtk-font-name", density_values(density).font, nullptr);
    LOG_INFO("Applied GTK density font: {} -> {}", display_name(density), density_values(density).font);
}

void apply_density_css(GtkWidget* widget, UiDensity density) {
    // One provider for the process, loaded again on each change rather than stacked.
    static GtkCssProvider* provider = nullptr;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return;
    if (!provider) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider), 601);
    }
    const std::string css = density_css(density);
    if (!gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr)) return;
    if (widget) g_object_set_data(G_OBJECT(widget), "density_controls_css_provider", provider);
}

GtkWidget* build_appearance_page(SettingsWindow& w) {
    GtkWidget* page = page_box("settings_appearance_page", 6, 8);
    gtk_box_pack_start(GTK_BOX(page), page_title(w.t("settings.appearance_config")), FALSE, FALSE, 3);
    add_separator(page, 5);
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_hexpand(outer, TRUE);
    GtkWidget* card = settings_card(w.t("card.visual"));
    gtk_widget_set_hexpand(card, TRUE);
    gtk_box_pack_start(GTK_BOX(outer), card, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(page), outer, FALSE, FALSE, 0);

    const auto& s = w.working;
    auto& wid = w.widgets;
    wid.density_combo = combo_with("combo_ui_density",
                                   {w.t("settings.density_compact"), w.t("settings.density_normal"),
                                    w.t("settings.density_comfortable")},
                                   static_cast<int>(s.ui_density), 170);
    wid.theme_combo = combo_with("combo_theme",
                                 {w.t("settings.theme_system"), w.t("settings.theme_light"), w.t("settings.theme_dark")},
                                 theme_position(s.theme), 170);
    wid.tool_color_combo = combo_with("combo_capture_tool_color",
                                      {w.t("settings.color_red_default"), w.t("settings.color_yellow"),
                                       w.t("settings.color_black"), w.t("settings.color_white")},
                                      static_cast<int>(s.capture_tool_color), 170);
    wid.border_color_combo =
        combo_with("combo_selection_border_color",
                   {w.t("settings.border_color_violet"), w.t("settings.border_color_neon_blue"),
                    w.t("settings.border_color_white"), w.t("settings.border_color_red"),
                    w.t("settings.border_color_electric_yellow"), w.t("settings.border_color_green")},
                   static_cast<int>(s.capture_selection_border_color), 170);
    gtk_box_pack_start(GTK_BOX(card), labelled_row(w.t("settings.density"), wid.density_combo, 8), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(card), labelled_row(w.t("settings.theme"), wid.theme_combo, 8), FALSE, FALSE, 0);
    add_separator(card, 5);
    gtk_box_pack_start(GTK_BOX(card), labelled_row(w.t("settings.capture_initial_drawing_color"), wid.tool_color_combo, 8),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(card),
                       labelled_row(w.t("settings.capture_selection_border_color"), wid.border_color_combo, 8), FALSE,
                       FALSE, 0);

    SettingsWindow* wp = &w;
    GtkWidget* density = wid.density_combo;
    on_signal(density, "changed", [wp, density] {
        const int pos = gtk_combo_box_get_active(GTK_COMBO_BOX(density));
        if (pos < 0) return;
        const UiDensity d = pos == 0 ? UiDensity::Compact : pos == 2 ? UiDensity::Comfortable : UiDensity::Normal;
        if (wp->working.ui_density == d) return;
        wp->working.ui_density = d;
        apply_density_font(d);
        apply_density_css(wp->window, d);
    });
    GtkWidget* theme = wid.theme_combo;
    on_signal(theme, "changed", [wp, theme] {
        const int pos = gtk_combo_box_get_active(GTK_COMBO_BOX(theme));
        if (pos < 0) return;
        const ThemePreference p = pos == 1 ? ThemePreference::Light : pos == 2 ? ThemePreference::Dark
                                                                               : ThemePreference::System;
        if (wp->working.theme == p) return;
        wp->working.theme = p;
        if (wp->ctx.themes) wp->ctx.themes->set_theme(p);
    });
    return page;
}

}  // namespace moxu::ui::settings
