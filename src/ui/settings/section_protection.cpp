#include <algorithm>
#include <utility>

#include "core/log.h"
#include "database/settings_repository.h"
#include "platform/desktop_session.h"
#include "security/password_lock.h"
#include "ui/main_loop.h"
#include "ui/password_dialog.h"
#include "ui/settings/settings_internal.h"

namespace moxu::ui::settings {
namespace {

constexpr std::string_view kAutomationToolbarKey = "automation.toolbar_enabled";

struct ProtectionState {
    SettingsWindow* w;
    PasswordCard card;
    std::optional<RebuildSender> rebuild;
    GtkWidget* list = nullptr;
    GtkWidget* entry = nullptr;
};

void rebuild_blocklist_rows(const std::shared_ptr<ProtectionState>& state);

// By value: two clicks that reach their idle callbacks together must not take the row below
// along with this one.
void remove_entry(const std::shared_ptr<ProtectionState>& state, const std::string& text) {
    auto& list = state->w->widgets.blocklist;
    if (auto it = std::find(list.begin(), list.end(), text); it != list.end()) list.erase(it);
    rebuild_blocklist_rows(state);
}

void rebuild_blocklist_rows(const std::shared_ptr<ProtectionState>& state) {
    GtkWidget* list = state->list;
    GList* rows = gtk_container_get_children(GTK_CONTAINER(list));
    for (GList* it = rows; it; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
    g_list_free(rows);
    const auto& texts = state->w->widgets.blocklist;
    for (size_t i = 0; i < texts.size(); ++i) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
        gtk_widget_set_margin_start(box, 2);
        gtk_widget_set_margin_end(box, 4);
        GtkWidget* label = gtk_label_new(texts[i].c_str());
        gtk_widget_set_name(label, "blocklist_entry_label");
        gtk_widget_set_halign(label, GTK_ALIGN_START);
        gtk_widget_set_hexpand(label, TRUE);
        gtk_widget_set_margin_start(label, 6);
        gtk_widget_set_margin_top(label, 4);
        gtk_widget_set_margin_bottom(label, 4);
        GtkWidget* remove = gtk_button_new_with_label("✕");
        gtk_widget_set_name(remove, "blocklist_remove_btn");
        gtk_button_set_relief(GTK_BUTTON(remove), GTK_RELIEF_NONE);
        gtk_widget_set_margin_top(remove, 2);
        gtk_widget_set_margin_bottom(remove, 2);
        gtk_widget_set_tooltip_text(remove, "Remove");
        std::weak_ptr<ProtectionState> weak = state;
        auto clicked = std::make_shared<bool>(false);
        on_signal(remove, "clicked", [weak, clicked, text = texts[i]] {
            // One row, one removal, however often its button is hit before the rows are rebuilt.
            if (std::exchange(*clicked, true)) return;
            // Rebuilding destroys this button; do it once the click has been handled.
            idle_once([weak, text] {
                if (auto s = weak.lock()) remove_entry(s, text);
            });
        });
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(box), remove, FALSE, FALSE, 0);
        gtk_list_box_insert(GTK_LIST_BOX(list), box, -1);
    }
    gtk_widget_show_all(list);
    // The page gives its scrollers their least height, not what they would like: the list asks
    // for its rows' height, up to 160 pixels, as its least.
    if (GtkWidget* scroll = gtk_widget_get_ancestor(list, GTK_TYPE_SCROLLED_WINDOW)) {
        int natural = 0;
        gtk_widget_get_preferred_height(list, nullptr, &natural);
        gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroll), std::min(natural, 160));
    }
}

void add_blocklist_entry(const std::shared_ptr<ProtectionState>& state) {
    std::string text = gtk_entry_get_text(GTK_ENTRY(state->entry));
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return;
    text = text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
    auto& list = state->w->widgets.blocklist;
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    gtk_entry_set_text(GTK_ENTRY(state->entry), "");
    rebuild_blocklist_rows(state);
}

GtkWidget* card_info(std::string_view text) { return info_label(text, 0.7); }

}  // namespace

GtkWidget* build_protection_page(SettingsWindow& w) {
    GtkWidget* page = page_box("settings_protection_page", 8, 12);
    gtk_box_pack_start(GTK_BOX(page), page_title("Clipboard protection"), FALSE, FALSE, 0);
    auto& wid = w.widgets;
    const auto& s = w.working;
    auto state = std::make_shared<ProtectionState>();
    state->w = &w;
    // Without a tray to rebuild, the requests go to a channel nobody reads.
    if (w.ctx.rebuild) state->rebuild.emplace(*w.ctx.rebuild);
    else state->rebuild.emplace(make_rebuild_channel().first);

    // Cleanup
    GtkWidget* cleanup = settings_card(w.t("settings.pro_cleanup_header"));
    gtk_box_pack_start(GTK_BOX(cleanup), card_info(w.t("settings.pro_cleanup_info")), FALSE, FALSE, 0);
    const bool cleanup_on = s.clipboard_auto_clear || s.clipboard_clear_after_paste;
    wid.chk_cleanup_enabled = named_check("chk_cleanup_enabled", w.t("settings.pro_cleanup_enabled"), cleanup_on);
    gtk_box_pack_start(GTK_BOX(cleanup), wid.chk_cleanup_enabled, FALSE, FALSE, 0);
    add_separator(cleanup, 0);
    wid.chk_auto_clear_clipboard =
        named_check("chk_auto_clear_clipboard", w.t("settings.pro_auto_clear_toggle"), s.clipboard_auto_clear);
    gtk_widget_set_tooltip_text(wid.chk_auto_clear_clipboard, w.t("settings.pro_auto_clear_toggle_tooltip").c_str());
    gtk_widget_set_margin_start(wid.chk_auto_clear_clipboard, 20);
    gtk_box_pack_start(GTK_BOX(cleanup), wid.chk_auto_clear_clipboard, FALSE, FALSE, 0);
    GtkWidget* delay_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_name(delay_row, "auto_clear_delay_row");
    gtk_widget_set_margin_start(delay_row, 40);
    wid.spin_auto_clear_delay = named_spin("spin_auto_clear_delay", 1, 300, 1, s.clipboard_auto_clear_delay);
    gtk_box_pack_start(GTK_BOX(delay_row), gtk_label_new(w.t("settings.pro_clear_after").c_str()), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(delay_row), wid.spin_auto_clear_delay, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(delay_row), gtk_label_new(w.t("common.seconds").c_str()), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(cleanup), delay_row, FALSE, FALSE, 0);
    wid.chk_clear_after_paste =
        named_check("chk_clear_after_paste", w.t("settings.pro_clear_after_paste"), s.clipboard_clear_after_paste);
    gtk_widget_set_tooltip_text(wid.chk_clear_after_paste, w.t("settings.pro_clear_after_paste_tooltip").c_str());
    gtk_widget_set_margin_start(wid.chk_clear_after_paste, 20);
    gtk_box_pack_start(GTK_BOX(cleanup), wid.chk_clear_after_paste, FALSE, FALSE, 0);
    SettingsWindow* wp = &w;
    // Under Wayland no paste can be seen: the switch stays greyed, with the reason, and keeps its
    // stored value for X11 sessions.
    const bool paste_seen = !platform::wayland_session();
    if (!paste_seen)
        gtk_widget_set_tooltip_text(wid.chk_clear_after_paste, w.t("settings.wayland_paste_unavailable").c_str());
    auto follow_cleanup = [wp, delay_row, paste_seen] {
        const bool on = check_active(wp->widgets.chk_cleanup_enabled);
        gtk_widget_set_sensitive(wp->widgets.chk_auto_clear_clipboard, on);
        gtk_widget_set_sensitive(wp->widgets.chk_clear_after_paste, on && paste_seen);
        gtk_widget_set_sensitive(delay_row, on && check_active(wp->widgets.chk_auto_clear_clipboard));
    };
    follow_cleanup();
    on_signal(wid.chk_cleanup_enabled, "toggled", follow_cleanup);
    on_signal(wid.chk_auto_clear_clipboard, "toggled", follow_cleanup);
    gtk_box_pack_start(GTK_BOX(page), cleanup, FALSE, FALSE, 0);

    // Entry protection: whether the history window offers protection and masks protected entries.
    GtkWidget* protect = settings_card(w.t("settings.pro_protect_header"));
    gtk_box_pack_start(GTK_BOX(protect), card_info(w.t("settings.pro_protect_info")), FALSE, FALSE, 0);
    wid.chk_protect_entries =
        named_check("chk_protect_entries", w.t("settings.pro_protect_toggle"), s.clipboard_protect_entries);
    gtk_widget_set_tooltip_text(wid.chk_protect_entries, w.t("settings.pro_protect_tooltip").c_str());
    gtk_box_pack_start(GTK_BOX(protect), wid.chk_protect_entries, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), protect, FALSE, FALSE, 0);

    // Password lock
    const auto& store = *w.ctx.settings;
    auto hash = store.get(kTrayPasswordHashKey);
    const bool has_password = hash && *hash && !(*hash)->empty();
    auto key_true = [&store](std::string_view key) {
        auto v = store.get(key);
        return v && *v && **v == "true";
    };
    GtkWidget* password = settings_card(w.t("card.password_protection"));
    gtk_box_pack_start(GTK_BOX(password), card_info(w.t("settings.pwd_card_info")), FALSE, FALSE, 0);
    auto& card = state->card;
    card.status_set = w.t("settings.pwd_status_set");
    card.status_not_set = w.t("settings.pwd_status_not_set");
    card.failed_save = w.t("settings.pwd_failed_save");
    card.owner = w.window;
    card.status_label = gtk_label_new((has_password ? card.status_set : card.status_not_set).c_str());
    gtk_widget_set_name(card.status_label, "pwd_status_label");
    gtk_widget_set_halign(card.status_label, GTK_ALIGN_START);
    gtk_widget_set_margin_top(card.status_label, 4);
    gtk_widget_set_margin_bottom(card.status_label, 2);
    gtk_box_pack_start(GTK_BOX(password), card.status_label, FALSE, FALSE, 0);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_top(buttons, 2);
    gtk_widget_set_margin_bottom(buttons, 8);
    GtkWidget* set_button = gtk_button_new_with_label(w.t("settings.pwd_btn_set").c_str());
    gtk_widget_set_name(set_button, "btn_set_tray_password");
    card.remove_button = gtk_button_new_with_label(w.t("settings.pwd_btn_remove").c_str());
    gtk_widget_set_name(card.remove_button, "btn_clear_tray_password");
    gtk_widget_set_sensitive(card.remove_button, has_password);
    gtk_box_pack_start(GTK_BOX(buttons), set_button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), card.remove_button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(password), buttons, FALSE, FALSE, 0);
    auto lock_row = [password](const char* name, const std::string& label, const std::string& tooltip, bool on,
                               bool sensitive) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        GtkWidget* sw = gtk_switch_new();
        gtk_widget_set_name(sw, name);
        gtk_switch_set_active(GTK_SWITCH(sw), on);
        gtk_widget_set_sensitive(sw, sensitive);
        gtk_widget_set_tooltip_text(sw, tooltip.c_str());
        GtkWidget* text = gtk_label_new(label.c_str());
        gtk_widget_set_halign(text, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(row), sw, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), text, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(password), row, FALSE, FALSE, 0);
        return sw;
    };
    card.tray_switch = lock_row("chk_password_enabled", w.t("settings.pwd_enable_toggle"),
                                w.t("settings.pwd_enable_tooltip_no_pwd"),
                                has_password && key_true(kTrayPasswordEnabledKey), has_password);
    card.settings_switch = lock_row("chk_protect_settings", w.t("settings.pwd_protect_settings_toggle"),
                                    w.t("settings.pwd_protect_settings_tooltip"),
                                    has_password && key_true(kSettingsPasswordEnabledKey), has_password);
    gtk_box_pack_start(GTK_BOX(page), password, FALSE, FALSE, 0);

    on_signal(card.tray_switch, "notify::active", [state] {
        GtkWidget* sw = state->card.tray_switch;
        const bool on = check_active(sw);
        if (!store_switch(*state->w, sw, kTrayPasswordEnabledKey, on, "Failed to save password enabled state: ")) return;
        if (!on) TRAY_UNLOCKED = false;
        request_rebuild(*state->rebuild);
    });
    on_signal(card.settings_switch, "notify::active", [state] {
        GtkWidget* sw = state->card.settings_switch;
        if (!store_switch(*state->w, sw, kSettingsPasswordEnabledKey, check_active(sw),
                          "Failed to save settings protection state: "))
            return;
        request_rebuild(*state->rebuild);
    });
    on_signal(set_button, "clicked",
              [state] { show_set_password_dialog(*state->w->ctx.settings, state->card, *state->rebuild); });
    on_signal(card.remove_button, "clicked",
              [state] { clear_tray_password(*state->w->ctx.settings, state->card, *state->rebuild); });

    // Encrypted backup
    GtkWidget* backup = settings_card(w.t("settings.backup_restore_section"));
    gtk_box_pack_start(GTK_BOX(backup), card_info(w.t("settings.backup_encrypted_info")), FALSE, FALSE, 0);
    GtkWidget* backup_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_top(backup_row, 6);
    GtkWidget* export_enc = gtk_button_new_with_label(w.t("settings.backup_export_enc_btn").c_str());
    gtk_widget_set_name(export_enc, "btn_backup_export_enc");
    GtkWidget* import_enc = gtk_button_new_with_label(w.t("settings.backup_import_enc_btn").c_str());
    gtk_widget_set_name(import_enc, "btn_backup_import_enc");
    gtk_box_pack_start(GTK_BOX(backup_row), export_enc, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(backup_row), import_enc, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(backup), backup_row, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), backup, FALSE, FALSE, 0);
    on_signal(export_enc, "clicked", [wp] { export_encrypted_backup(*wp); });
    on_signal(import_enc, "clicked", [wp] { import_encrypted_backup(*wp); });
    w.transfer_buttons.push_back(export_enc);
    w.transfer_buttons.push_back(import_enc);

    // Blocklist
    wid.blocklist = s.clipboard_blocklist;
    GtkWidget* blocklist = settings_card(w.t("settings.blocklist_section"));
    gtk_box_pack_start(GTK_BOX(blocklist), card_info(w.t("settings.blocklist_desc")), FALSE, FALSE, 0);
    GtkWidget* input = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_margin_top(input, 6);
    state->entry = gtk_entry_new();
    gtk_widget_set_name(state->entry, "blocklist_entry");
    gtk_entry_set_placeholder_text(GTK_ENTRY(state->entry), w.t("settings.blocklist_placeholder").c_str());
    GtkWidget* add = gtk_button_new_with_label(w.t("settings.blocklist_add_btn").c_str());
    gtk_widget_set_name(add, "blocklist_add_btn");
    gtk_box_pack_start(GTK_BOX(input), state->entry, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(input), add, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(blocklist), input, FALSE, FALSE, 0);
    state->list = gtk_list_box_new();
    gtk_widget_set_name(state->list, "blocklist_entries");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(state->list), GTK_SELECTION_NONE);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), 160);
    gtk_container_add(GTK_CONTAINER(scroll), state->list);
    gtk_widget_set_name(scroll, "blocklist_scroll");
    gtk_box_pack_start(GTK_BOX(blocklist), scroll, FALSE, FALSE, 0);
    rebuild_blocklist_rows(state);
    on_signal(add, "clicked", [state] { add_blocklist_entry(state); });
    on_signal(state->entry, "activate", [state] { add_blocklist_entry(state); });
    gtk_box_pack_start(GTK_BOX(page), blocklist, FALSE, FALSE, 0);

    // Automation toolbar
    GtkWidget* automation = settings_card(w.t("settings.automation_toolbar_header"));
    gtk_box_pack_start(GTK_BOX(automation), card_info(w.t("settings.automation_toolbar_info")), FALSE, FALSE, 0);
    wid.chk_automation_toolbar =
        named_check("chk_automation_toolbar", w.t("settings.automation_toolbar_toggle"), key_true(kAutomationToolbarKey));
    gtk_box_pack_start(GTK_BOX(automation), wid.chk_automation_toolbar, FALSE, FALSE, 0);
    on_signal(wid.chk_automation_toolbar, "toggled", [wp] {
        GtkWidget* c = wp->widgets.chk_automation_toolbar;
        store_switch(*wp, c, kAutomationToolbarKey, check_active(c), "Failed to save automation toolbar setting: ");
    });
    gtk_box_pack_start(GTK_BOX(page), automation, FALSE, FALSE, 0);

    // The state lives with the page.
    g_object_set_data_full(G_OBJECT(page), "protection_state", new std::shared_ptr<ProtectionState>(state),
                           [](gpointer p) { delete static_cast<std::shared_ptr<ProtectionState>*>(p); });
    return page;
}

}  // namespace moxu::ui::settings
