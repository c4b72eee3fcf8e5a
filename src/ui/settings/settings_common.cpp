#include <glib.h>

#include <cmath>

#include "core/log.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "ui/dialogs.h"
#include "ui/main_loop.h"
#include "ui/settings/settings_internal.h"
#include "ui/widgets.h"

namespace moxu::ui::settings {

std::string strip_leading_symbol(std::string_view text) {
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (p < end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {};
        const char* next = g_utf8_next_char(p);
        // A letter-like pictogram ("ℹ️") is drawn as an emoji when a presentation selector follows.
        const bool pictogram = next < end && g_utf8_get_char_validated(next, end - next) == 0xFE0F;
        if (g_unichar_isalnum(c) && !pictogram) break;
        p = next;
    }
    std::string_view rest(p, static_cast<size_t>(end - p));
    while (!rest.empty() && g_ascii_isspace(rest.back())) rest.remove_suffix(1);
    return std::string(rest);
}

GtkWidget* settings_card(std::string_view title) {
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_style_context_add_class(gtk_widget_get_style_context(card), "settings-card");
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), ("<b>" + markup_escape(title) + "</b>").c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "settings-card-title");
    gtk_box_pack_start(GTK_BOX(card), label, FALSE, FALSE, 0);
    return card;
}

GtkWidget* wrap_page_scroller(GtkWidget* page) {
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    // Never sideways: a page that does not fit makes the window wider (its labels wrap first), so
    // nothing of it hides behind a scroll that overlay scrollbars do not even show.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    wrap_labels(page, 48);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(scroller), "settings-page");
    gtk_style_context_add_class(gtk_widget_get_style_context(scroller), "settings-page-scroll");
    gtk_container_add(GTK_CONTAINER(scroller), page);
    return scroller;
}

GtkWidget* page_box(const char* name, int spacing, int margin) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing);
    gtk_widget_set_name(box, name);
    gtk_widget_set_margin_start(box, margin);
    gtk_widget_set_margin_end(box, margin);
    gtk_widget_set_margin_top(box, margin);
    gtk_widget_set_margin_bottom(box, margin);
    return box;
}

GtkWidget* page_title(std::string_view text) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), ("<b>" + markup_escape(text) + "</b>").c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    return label;
}

GtkWidget* info_label(std::string_view text, double opacity) {
    GtkWidget* label = gtk_label_new(std::string(text).c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_widget_set_opacity(label, opacity);
    return label;
}

GtkWidget* named_check(const char* name, std::string_view label, bool active) {
    GtkWidget* check = gtk_check_button_new_with_label(std::string(label).c_str());
    gtk_widget_set_name(check, name);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), active);
    return check;
}

GtkWidget* labelled_row(std::string_view text, GtkWidget* control, int spacing) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, spacing);
    gtk_style_context_add_class(gtk_widget_get_style_context(row), "settings-row");
    gtk_widget_set_hexpand(row, TRUE);
    GtkWidget* label = gtk_label_new(std::string(text).c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_widget_set_hexpand(label, TRUE);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(row), control, FALSE, FALSE, 0);
    return row;
}

GtkWidget* combo_with(const char* name, const std::vector<std::string>& entries, int active, int width) {
    GtkWidget* combo = gtk_combo_box_text_new();
    gtk_widget_set_name(combo, name);
    for (const auto& e : entries) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), e.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), active);
    gtk_widget_set_size_request(combo, width, -1);
    return combo;
}

GtkWidget* named_spin(const char* name, double min, double max, double step, uint64_t value) {
    GtkWidget* spin = gtk_spin_button_new_with_range(min, max, step);
    gtk_widget_set_name(spin, name);
    // Whole values that are not on a step (a stored 25 in steps of 10) are kept as they are.
    gtk_spin_button_set_snap_to_ticks(GTK_SPIN_BUTTON(spin), FALSE);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), std::clamp(static_cast<double>(value), min, max));
    return spin;
}

GtkWidget* secondary_button(std::string_view label, int width) {
    GtkWidget* b = gtk_button_new_with_label(std::string(label).c_str());
    gtk_widget_set_name(b, "settings_topbar_secondary_btn");
    // The class keeps the look when a button gets a name of its own.
    gtk_style_context_add_class(gtk_widget_get_style_context(b), "settings-secondary-btn");
    gtk_widget_set_size_request(b, width, -1);
    return b;
}

void add_separator(GtkWidget* box, int padding) {
    gtk_box_pack_start(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, padding);
}

bool check_active(GtkWidget* check) {
    if (GTK_IS_SWITCH(check)) return gtk_switch_get_active(GTK_SWITCH(check));
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check));
}

void flip_back(GtkWidget* toggle) {
    const bool active = check_active(toggle);
    if (GTK_IS_SWITCH(toggle)) gtk_switch_set_active(GTK_SWITCH(toggle), !active);
    else gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), !active);
}

bool read_bool_setting(const database::SettingsRepository& settings, std::string_view key, bool fallback) {
    auto value = settings.get(key);
    if (!value || !*value) return fallback;
    return **value != "false";
}

bool store_switch(SettingsWindow& w, GtkWidget* control, std::string_view key, bool value, std::string_view warning) {
    // The state the store holds for this control. A switch may announce its change after
    // set_active has returned, so the flip back is recognised by its value, not by a flag.
    constexpr const char* kStoredState = "settings_stored_state";
    gpointer held = g_object_get_data(G_OBJECT(control), kStoredState);
    const bool previous = held ? GPOINTER_TO_INT(held) == 2 : !value;
    if (!w.alive || value == previous) return false;
    Status stored = w.ctx.settings->set(key, value ? "true" : "false");
    if (stored) {
        g_object_set_data(G_OBJECT(control), kStoredState, GINT_TO_POINTER(value ? 2 : 1));
        return true;
    }
    LOG_WARN("{}{}", warning, stored.error().message());
    g_object_set_data(G_OBJECT(control), kStoredState, GINT_TO_POINTER(previous ? 2 : 1));
    flip_back(control);
    // The warning waits until the toggle's handlers have run: its nested loop could otherwise
    // close the window under a handler that still has the window's widgets to set.
    idle_once([weak = w.weak_from_this(), title = w.t("dialog.warning"),
               text = w.ctx.localization->t_arg("messages.settings_save_error", stored.error().message())] {
        auto window = weak.lock();
        show_error(window && window->alive ? window->gtk_window() : nullptr, title, text);
    });
    return false;
}

uint64_t spin_whole(double value) {
    if (!(value > 0)) return 0;
    return static_cast<uint64_t>(std::floor(value));
}

std::optional<ClipboardLimitAdjustment> correct_limits(UserSettings& s) {
    std::optional<ClipboardLimitAdjustment> adjusted;
    if (s.clipboard_history_max_items < s.clipboard_menu_max_items) {
        LOG_WARN("Clipboard validation: max_history_size ({}) < max_in_menu ({}), adjusting...",
                 s.clipboard_history_max_items, s.clipboard_menu_max_items);
        adjusted = ClipboardLimitAdjustment{s.clipboard_history_max_items, s.clipboard_menu_max_items,
                                            s.clipboard_menu_max_items};
        s.clipboard_history_max_items = s.clipboard_menu_max_items;
        LOG_INFO("Adjusted max_history_size to {}", s.clipboard_history_max_items);
    }
    if (s.capture_max_history_size < s.capture_max_in_menu) {
        LOG_WARN("Captures validation: max_history_size ({}) < max_in_menu ({}), adjusting...",
                 s.capture_max_history_size, s.capture_max_in_menu);
        s.capture_max_history_size = s.capture_max_in_menu;
        LOG_INFO("Adjusted captures max_history_size to {}", s.capture_max_history_size);
    }
    return adjusted;
}

std::optional<std::string> hotkey_text(guint keyval, GdkModifierType state) {
    std::string name;
    if (keyval == GDK_KEY_space) name = "Space";
    else if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) name = std::string(1, static_cast<char>('0' + (keyval - GDK_KEY_0)));
    else if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) name = std::string(1, static_cast<char>('A' + (keyval - GDK_KEY_a)));
    else if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) name = std::string(1, static_cast<char>('A' + (keyval - GDK_KEY_A)));
    else if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) name = "F" + std::to_string(keyval - GDK_KEY_F1 + 1);
    else {
        static constexpr std::pair<guint, const char*> kNamed[] = {
            {GDK_KEY_Home, "Home"},       {GDK_KEY_Left, "Left"},          {GDK_KEY_Up, "Up"},
            {GDK_KEY_Right, "Right"},     {GDK_KEY_Down, "Down"},          {GDK_KEY_End, "End"},
            {GDK_KEY_Insert, "Insert"},   {GDK_KEY_Page_Up, "PageUp"},     {GDK_KEY_Page_Down, "PageDown"},
            {GDK_KEY_Tab, "Tab"},         {GDK_KEY_Return, "Enter"},       {GDK_KEY_BackSpace, "Backspace"},
            {GDK_KEY_Delete, "Delete"},
        };
        for (const auto& [key, text] : kNamed)
            if (key == keyval) name = text;
    }
    if (name.empty()) return std::nullopt;
    std::string out;
    if (state & GDK_CONTROL_MASK) out += "Ctrl+";
    if (state & GDK_SHIFT_MASK) out += "Shift+";
    if (state & GDK_MOD1_MASK) out += "Alt+";
    if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) out += "Super+";
    return out + name;
}

}  // namespace moxu::ui::settings
