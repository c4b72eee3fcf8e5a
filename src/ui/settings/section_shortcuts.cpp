#include "core/log.h"
#include "database/settings_repository.h"
#include "platform/desktop_session.h"
#include "ui/settings/settings_internal.h"

namespace moxu::ui::settings {
namespace {

struct Action {
    const char* name;
    const char* label;
    std::string HotkeySettings::*field;
};
constexpr std::array<Action, 5> kActions{{
    {"connect_device", "settings.shortcut_action_connect_device", &HotkeySettings::connect_device},
    {"clipboard_history", "settings.shortcut_action_clipboard_history", &HotkeySettings::clipboard_history},
    {"clipboard_images", "settings.shortcut_action_clipboard_images_history", &HotkeySettings::clipboard_images},
    {"screen_capture", "settings.shortcut_action_screen_capture", &HotkeySettings::screen_capture},
    {"quit", "settings.shortcut_action_quit", &HotkeySettings::quit},
}};

struct Sizes {
    int entry, button, key_label, padding;
};
Sizes sizes(UiDensity d) {
    switch (d) {
        case UiDensity::Compact: return {28, 26, 18, 2};
        case UiDensity::Comfortable: return {36, 34, 22, 5};
        default: return {32, 30, 20, 4};
    }
}

// `refused` is the page's notice: a key people type with, pressed without Ctrl, Alt or Super,
// would be taken from every program, so the entry keeps its old text and the notice says why.
gboolean capture_hotkey(GtkWidget* entry, GdkEventKey* event, gpointer refused) {
    auto text = hotkey_text(event->keyval, static_cast<GdkModifierType>(event->state));
    if (!text) return TRUE;
    if (!hotkey_allowed_globally(*text)) {
        gtk_widget_show(GTK_WIDGET(refused));
        return TRUE;
    }
    gtk_widget_hide(GTK_WIDGET(refused));
    gtk_entry_set_text(GTK_ENTRY(entry), text->c_str());
    return TRUE;
}

}  // namespace

GtkWidget* build_shortcuts_page(SettingsWindow& w) {
    GtkWidget* page = page_box("settings_shortcuts_page", 6, 10);
    gtk_box_pack_start(GTK_BOX(page), page_title(w.t("settings.shortcuts_config")), FALSE, FALSE, 3);
    gtk_box_pack_start(GTK_BOX(page), info_label(w.t("settings.shortcuts_capture_instruction"), 0.7), FALSE, FALSE, 0);
    const Sizes size = sizes(w.working.ui_density);
    const HotkeySettings defaults = HotkeySettings::defaults();

    GtkWidget* card = settings_card(w.t("settings.shortcuts_global_header"));
    const platform::DesktopSession session = platform::desktop_session();
    if (session.wayland()) {
        // The desktop owns the keys there: it takes these as wishes, or gives programs none.
        GtkWidget* note = info_label(w.t(session.global_shortcuts_portal ? "settings.shortcuts_wayland_desktop"
                                                                          : "settings.shortcuts_wayland_none"),
                                     1.0);
        gtk_widget_set_name(note, "label_shortcuts_wayland");
        gtk_box_pack_start(GTK_BOX(card), note, FALSE, FALSE, 0);
    }
    GtkWidget* refused = info_label(w.t("settings.shortcut_needs_modifier"), 1.0);
    gtk_widget_set_name(refused, "label_hotkey_refused");
    gtk_widget_set_no_show_all(refused, TRUE);
    SettingsWindow* wp = &w;
    for (size_t i = 0; i < kActions.size(); ++i) {
        const Action& action = kActions[i];
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_hexpand(row, TRUE);
        GtkWidget* label = gtk_label_new(w.t(action.label).c_str());
        gtk_widget_set_size_request(label, 160, -1);
        gtk_widget_set_halign(label, GTK_ALIGN_START);
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_widget_set_margin_start(label, 8);
        gtk_widget_set_hexpand(label, TRUE);
        GtkWidget* entry = gtk_entry_new();
        gtk_widget_set_name(entry, (std::string("entry_hotkey_") + action.name).c_str());
        gtk_entry_set_text(GTK_ENTRY(entry), (w.working.hotkey_settings.*(action.field)).c_str());
        gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
        gtk_widget_set_can_focus(entry, TRUE);
        gtk_widget_set_size_request(entry, 160, size.entry);
        GtkWidget* reset = secondary_button(w.t("common.reset"), 72);
        gtk_widget_set_name(reset, (std::string("btn_reset_hotkey_") + action.name).c_str());
        gtk_widget_set_size_request(reset, 72, size.button);
        gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(row), entry, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), reset, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(card), row, FALSE, FALSE, static_cast<guint>(size.padding));
        w.widgets.hotkey_entries[i] = entry;

        g_signal_connect(entry, "key-press-event", G_CALLBACK(capture_hotkey), refused);
        const std::string key = std::string("hotkey_") + action.name;
        on_signal(entry, "changed", [wp, entry, key] {
            const std::string text = gtk_entry_get_text(GTK_ENTRY(entry));
            if (text.empty()) return;
            if (Status stored = wp->ctx.settings->set(key, text); !stored)
                LOG_WARN("??  Failed to save hotkey {}: {}", key, stored.error().message());
            else
                LOG_INFO("? Saved hotkey {}: {}", key, text);
        });
        const std::string fallback = defaults.*(action.field);
        on_signal(reset, "clicked", [entry, fallback] { gtk_entry_set_text(GTK_ENTRY(entry), fallback.c_str()); });
    }
    gtk_box_pack_start(GTK_BOX(card), refused, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), card, FALSE, FALSE, 0);

    GtkWidget* toolbar = settings_card(w.t("settings.shortcuts_toolbar_header"));
    gtk_box_pack_start(GTK_BOX(toolbar), info_label(w.t("settings.shortcuts_toolbar_info"), 0.7), FALSE, FALSE, 0);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grid), 16);
    gtk_grid_set_row_spacing(GTK_GRID(grid), 3);
    gtk_widget_set_margin_top(grid, 3);
    const std::pair<const char*, const char*> kFixed[] = {{"image_editor.undo", "Ctrl+Z"},
                                                          {"image_editor.redo", "Ctrl+Y"},
                                                          {"capture.save", "Ctrl+S"},
                                                          {"capture.copy", "Ctrl+C"},
                                                          {"settings.shortcut_toolbar_close_editor", "Esc"}};
    int r = 0;
    for (const auto& [label_key, keys] : kFixed) {
        GtkWidget* label = gtk_label_new(w.t(label_key).c_str());
        gtk_widget_set_halign(label, GTK_ALIGN_START);
        gtk_widget_set_size_request(label, 160, -1);
        GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        GtkWidget* key_label = gtk_label_new(keys);
        gtk_widget_set_halign(key_label, GTK_ALIGN_CENTER);
        gtk_widget_set_size_request(key_label, 78, size.key_label);
        gtk_style_context_add_class(gtk_widget_get_style_context(key_label), "monospace");
        gtk_box_pack_start(GTK_BOX(holder), key_label, FALSE, FALSE, 0);
        gtk_grid_attach(GTK_GRID(grid), label, 0, r, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), holder, 1, r, 1, 1);
        ++r;
    }
    gtk_box_pack_start(GTK_BOX(toolbar), grid, FALSE, FALSE, 5);
    gtk_box_pack_start(GTK_BOX(page), toolbar, FALSE, FALSE, 0);

    GtkWidget* notes = settings_card(w.t("card.notes"));
    gtk_box_pack_start(GTK_BOX(notes), info_label(w.t("settings.shortcuts_apply_info"), 0.6), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), notes, FALSE, FALSE, 0);
    return page;
}

}  // namespace moxu::ui::settings
