#include "database/settings_repository.h"
#include "ui/settings/settings_internal.h"

namespace moxu::ui::settings {
namespace {

struct Confirmation {
    const char* key;
    bool fallback;
    const char* label;
};
constexpr Confirmation kDisableAll{"confirm.disable_all", false, "settings.disable_all_confirmations"};
// clear history, remove items (left column), force reset, exit (right column), then the two
// notifications.
constexpr std::array<Confirmation, 6> kSingles{{
    {"confirm.clear_history", true, "settings.confirm_clear_history"},
    {"confirm.remove_items", true, "settings.confirm_remove_items"},
    {"confirm.force_reset", true, "settings.confirm_force_reset"},
    {"confirm.exit_app", true, "settings.confirm_exit_app"},
    {"confirm.notify_image_saved", true, "settings.confirm_notify_image_saved"},
    {"confirm.notify_capture_canceled", true, "settings.confirm_notify_capture_canceled"},
}};

std::string widget_name(const char* key) {
    std::string name = std::string("chk_") + key;
    for (char& c : name)
        if (c == '.') c = '_';
    return name;
}

}  // namespace

GtkWidget* build_confirmations_page(SettingsWindow& w) {
    GtkWidget* page = page_box("settings_confirmations_page", 8, 12);
    gtk_box_pack_start(GTK_BOX(page), page_title(w.t("settings.confirmations_config")), FALSE, FALSE, 5);
    add_separator(page, 5);

    const auto& store = *w.ctx.settings;
    GtkWidget* behaviour = settings_card(w.t("card.confirmation_behavior"));
    GtkWidget* disable_all = named_check(widget_name(kDisableAll.key).c_str(), w.t(kDisableAll.label),
                                         read_bool_setting(store, kDisableAll.key, kDisableAll.fallback));
    gtk_box_pack_start(GTK_BOX(behaviour), disable_all, FALSE, FALSE, 0);
    GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_set_homogeneous(GTK_BOX(columns), TRUE);
    GtkWidget* left = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* right = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    for (GtkWidget* col : {left, right}) {
        gtk_widget_set_hexpand(col, TRUE);
        gtk_widget_set_valign(col, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(columns), col, TRUE, TRUE, 0);
    }
    gtk_box_pack_start(GTK_BOX(behaviour), columns, FALSE, FALSE, 0);

    std::array<GtkWidget*, 6> checks{};
    for (size_t i = 0; i < kSingles.size(); ++i) {
        checks[i] = named_check(widget_name(kSingles[i].key).c_str(), w.t(kSingles[i].label),
                                read_bool_setting(store, kSingles[i].key, kSingles[i].fallback));
    }
    gtk_box_pack_start(GTK_BOX(left), checks[0], FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(left), checks[1], FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(right), checks[2], FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(right), checks[3], FALSE, FALSE, 0);
    const std::array<GtkWidget*, 4> behaviour_checks{checks[0], checks[1], checks[2], checks[3]};
    auto follow_disable_all = [disable_all, behaviour_checks] {
        for (GtkWidget* c : behaviour_checks) gtk_widget_set_sensitive(c, !check_active(disable_all));
    };
    follow_disable_all();
    gtk_box_pack_start(GTK_BOX(page), behaviour, FALSE, FALSE, 0);

    GtkWidget* notifications = settings_card(w.t("card.notifications"));
    gtk_box_pack_start(GTK_BOX(notifications), checks[4], FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(notifications), checks[5], FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), notifications, FALSE, FALSE, 0);

    GtkWidget* actions = settings_card(w.t("card.actions"));
    GtkWidget* reset = secondary_button(w.t("settings.reset_confirmations"), 200);
    gtk_widget_set_halign(reset, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(actions), reset, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), actions, FALSE, FALSE, 0);

    SettingsWindow* wp = &w;
    for (size_t i = 0; i < kSingles.size(); ++i) {
        GtkWidget* check = checks[i];
        const char* key = kSingles[i].key;
        on_signal(check, "toggled", [wp, check, key] {
            store_switch(*wp, check, key, check_active(check), "Failed to save confirmation setting: ");
        });
    }
    on_signal(disable_all, "toggled", [wp, disable_all, follow_disable_all] {
        follow_disable_all();
        store_switch(*wp, disable_all, kDisableAll.key, check_active(disable_all),
                     "Failed to save confirmation setting: ");
        follow_disable_all();
    });
    on_signal(reset, "clicked", [wp, disable_all, checks] {
        (void)wp->ctx.settings->set(kDisableAll.key, "false");
        for (const auto& c : kSingles) (void)wp->ctx.settings->set(c.key, "true");
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(disable_all), FALSE);
        for (GtkWidget* c : checks) {
            gtk_widget_set_sensitive(c, TRUE);
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c), TRUE);
        }
    });
    return page;
}

}  // namespace moxu::ui::settings
