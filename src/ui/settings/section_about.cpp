#include "core/log.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "ui/settings/settings_internal.h"
#include "ui/widgets.h"

namespace moxu::ui::settings {
namespace {

constexpr const char* kReleasesUrl = "https://github.com/moxunotes/moxu-notes-tray/releases";
constexpr const char* kWebsiteUrl = "https://moxunotes.com";
constexpr const char* kVersion = "1.0.110";

GtkWidget* link_label(const char* name, const char* url, const std::string& text) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_widget_set_name(label, name);
    const std::string markup = "<a href=\"" + markup_escape(url) + "\">" + markup_escape(text) + "</a>";
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    return label;
}

// The wizard's Desktop step stores whether the program starts at login; the window shows it from
// then on, and a later Save compares with it instead of the value the window opened with.
void follow_start_at_login(SettingsWindow& w) {
    auto stored = w.ctx.settings->get("start_with_windows");
    if (!stored || !stored->has_value()) return;
    const bool on = **stored == "true";
    w.loaded.start_with_windows = on;
    w.working.start_with_windows = on;
    if (w.widgets.chk_start_windows) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.widgets.chk_start_windows), on);
}

}  // namespace

GtkWidget* build_about_page(SettingsWindow& w) {
    GtkWidget* page = page_box("settings_about_page", 6, 10);
    GtkWidget* hero = settings_card(w.t("card.hero_app"));
    GtkWidget* name = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(name), "<span size='xx-large' weight='bold'>Moxu Notes Tray</span>");
    gtk_box_pack_start(GTK_BOX(hero), name, FALSE, FALSE, 6);
    GtkWidget* version = gtk_label_new(w.ctx.localization->t_arg("about.version_current", kVersion).c_str());
    gtk_widget_set_name(version, "settings_about_version");
    gtk_box_pack_start(GTK_BOX(hero), version, FALSE, FALSE, 0);
    GtkWidget* description = gtk_label_new(w.t("about.desktop_companion_description").c_str());
    gtk_label_set_line_wrap(GTK_LABEL(description), TRUE);
    gtk_label_set_justify(GTK_LABEL(description), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(description), 52);
    gtk_box_pack_start(GTK_BOX(hero), description, FALSE, FALSE, 6);
    gtk_box_pack_start(GTK_BOX(page), hero, FALSE, FALSE, 0);

    GtkWidget* links = settings_card(w.t("common.links"));
    gtk_box_pack_start(GTK_BOX(links), link_label("settings_about_releases_link", kReleasesUrl, w.t("about.releases_page")),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(links), link_label("settings_about_website_link", kWebsiteUrl, w.t("about.official_website")),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), links, FALSE, FALSE, 0);

    GtkWidget* actions = settings_card(w.t("card.actions"));
    GtkWidget* wizard = secondary_button(w.t("wizard.run_initial_setup"), 260);
    gtk_widget_set_name(wizard, "btn_run_setup_wizard");
    gtk_widget_set_size_request(wizard, 260, 36);
    gtk_widget_set_halign(wizard, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(actions), wizard, FALSE, FALSE, 6);
    gtk_box_pack_start(GTK_BOX(page), actions, FALSE, FALSE, 0);

    SettingsWindow* wp = &w;
    on_signal(wizard, "clicked", [wp] {
        LOG_INFO("?? Opening initial setup wizard from settings...");
        if (!wp->ctx.run_setup_wizard) {
            LOG_WARN("Setup wizard not available");
            return;
        }
        // A copy: the wizard's nested loop lets the user close the settings window, and the
        // function would go with it while it runs.
        const auto run = wp->ctx.run_setup_wizard;
        const auto hold = wp->shared_from_this();
        run();
        LOG_INFO("? Wizard opened successfully");
        if (hold->alive) follow_start_at_login(*hold);
    });
    return page;
}

}  // namespace moxu::ui::settings
