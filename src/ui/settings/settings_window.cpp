#include "ui/settings/settings_window.h"

#include <mutex>

#include "core/log.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "ocr/ocr_language_service.h"
#include "telemetry/usage_counters.h"
#include "ui/dialogs.h"
#include "ui/main_loop.h"
#include "ui/settings/settings_internal.h"
#include "ui/theme_css.h"
#include "ui/widgets.h"

namespace moxu::ui::settings {
namespace {

// SETTINGS_WINDOW_OPEN: true from the moment a window starts to be built until it goes.
std::mutex open_mutex;
bool SETTINGS_WINDOW_OPEN = false;
GtkWidget* open_window = nullptr;

void set_open(bool open) {
    std::lock_guard lock(open_mutex);
    SETTINGS_WINDOW_OPEN = open;
    if (!open) open_window = nullptr;
}

constexpr std::string_view kProtectionTitle = "Clipboard protection";

struct Section {
    const char* child;
    const char* key;
    const char* icon;
};
constexpr std::array<Section, 9> kSections{{
    {"general", "settings.general", "icons/settings_general.png"},
    {"confirmations", "settings.confirmations", "icons/settings_confirmations.png"},
    {"appearance", "settings.appearance", "icons/settings_appearance.png"},
    {"languages", "settings.languages", "icons/settings_languages.png"},
    {"ocr", "settings.ocr", "icons/settings_ocr.png"},
    {"capture", "settings.capture", "icons/settings_capture.png"},
    {"shortcuts", "settings.shortcuts", "icons/settings_shortcuts.png"},
    {"about", "app.about", "icons/settings_about.png"},
    {"protection", nullptr, "icons/settings_protection.png"},
}};

std::string section_title(const SettingsWindow& w, size_t row) {
    return kSections[row].key ? w.t(kSections[row].key) : std::string(kProtectionTitle);
}

std::string sidebar_text(const SettingsWindow& w, size_t row) {
    if (row == 7 || row == 8) return section_title(w, row);
    return strip_leading_symbol(w.t(kSections[row].key));
}

// The settings sheet: one provider for the process, installed once at its priority.
void install_settings_css() {
    static GtkCssProvider* provider = nullptr;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen || provider) return;
    auto bytes = resource("css/settings_window.css");
    GtkCssProvider* parsed = gtk_css_provider_new();
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(parsed, reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<gssize>(bytes.size()), &error)) {
        LOG_WARN("Settings style sheet dropped: {}", error ? error->message : "parse error");
        if (error) g_error_free(error);
        g_object_unref(parsed);
        return;
    }
    provider = parsed;
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider), 650);
}

GtkWidget* icon_image(std::string_view name, int size) { return ui::icon_image(resource(name), size); }

GtkWidget* chrome_button(const char* text, const char* name) {
    GtkWidget* b = gtk_button_new_with_label(text);
    gtk_widget_set_name(b, name);
    gtk_widget_set_size_request(b, 28, 24);
    return b;
}

gboolean on_chrome_button_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
    if (event->button != 1) return FALSE;
    gtk_window_begin_move_drag(GTK_WINDOW(gtk_widget_get_toplevel(widget)), 1, static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* w = static_cast<SettingsWindow*>(data);
    const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    if ((event->keyval == GDK_KEY_s || event->keyval == GDK_KEY_S) && mods == GDK_CONTROL_MASK) {
        if (gtk_widget_is_sensitive(w->save_button)) gtk_button_clicked(GTK_BUTTON(w->save_button));
        return TRUE;
    }
    if (event->keyval == GDK_KEY_Escape) {
        gtk_button_clicked(GTK_BUTTON(w->cancel_button));
        return TRUE;
    }
    return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<SettingsWindow*>(data);
    LOG_INFO("Settings window closed");
    w->alive = false;
    set_open(false);
    return FALSE;
}

GtkWidget* action_button(const std::string& label, const char* name, const char* icon) {
    GtkWidget* b = gtk_button_new_with_label(label.c_str());
    gtk_widget_set_name(b, name);
    gtk_widget_set_size_request(b, 100, -1);
    if (GtkWidget* image = icon_image(icon, 20)) {
        gtk_button_set_image(GTK_BUTTON(b), image);
        gtk_button_set_image_position(GTK_BUTTON(b), GTK_POS_LEFT);
        gtk_button_set_always_show_image(GTK_BUTTON(b), TRUE);
    }
    return b;
}

void poll_theme(const std::shared_ptr<SettingsWindow>& w, guint interval) {
    every(interval, [w]() {
        if (!w->alive || !w->theme_updates) return false;
        if (auto theme = w->theme_updates->try_recv()) {
            apply_theme_css(w->window, *theme == ResolvedTheme::Dark);
            return true;
        }
        return !w->theme_updates->is_closed();
    });
}

}  // namespace

std::string SettingsWindow::t(std::string_view key) const { return ctx.localization->t(key); }

void on_signal(gpointer instance, const char* signal, std::function<void()> f) {
    auto* held = new std::function<void()>(std::move(f));
    // "notify::…" handlers get the property's spec before the data.
    GCallback callback =
        std::string_view(signal).starts_with("notify::")
            ? G_CALLBACK(+[](gpointer, GParamSpec*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); })
            : G_CALLBACK(+[](gpointer, gpointer data) { (*static_cast<std::function<void()>*>(data))(); });
    g_signal_connect_data(instance, signal, callback, held,
                          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          GConnectFlags(0));
}

void close_window(SettingsWindow& w) {
    w.alive = false;
    set_open(false);
    if (w.window) gtk_widget_destroy(w.window);
}

void refresh_texts(SettingsWindow& w) {
    const std::string title = w.t("app.settings") + " - " + w.t("app.title");
    gtk_window_set_title(w.gtk_window(), title.c_str());
    gtk_button_set_label(GTK_BUTTON(w.save_button), w.t("common.save").c_str());
    gtk_button_set_label(GTK_BUTTON(w.cancel_button), w.t("common.cancel").c_str());
    for (size_t row = 0; row < kSections.size(); ++row) {
        gtk_label_set_text(GTK_LABEL(w.sidebar_labels[row]), sidebar_text(w, row).c_str());
        if (w.pages[row]) {
            GtkWidget* scroller = gtk_widget_get_parent(w.pages[row]);
            while (scroller && gtk_widget_get_parent(scroller) != w.stack) scroller = gtk_widget_get_parent(scroller);
            if (scroller)
                gtk_container_child_set(GTK_CONTAINER(w.stack), scroller, "title", section_title(w, row).c_str(),
                                        nullptr);
        }
    }
    gtk_label_set_text(GTK_LABEL(w.header_title), w.t("app.settings").c_str());
    gtk_label_set_text(GTK_LABEL(w.header_subtitle), w.t("app.title").c_str());

    static constexpr std::array<std::string_view, 7> kNames{"English", "Portuguese", "Spanish", "French",
                                                            "German",  "Russian",    "Chinese (Simplified)"};
    const auto current = static_cast<size_t>(w.ctx.localization->current_language());
    auto& l = w.language;
    gtk_label_set_markup(GTK_LABEL(l.header), ("<b>" + markup_escape(w.t("settings.languages_config")) + "</b>").c_str());
    gtk_label_set_text(GTK_LABEL(l.description), w.t("settings.languages_desc").c_str());
    gtk_label_set_text(GTK_LABEL(l.restart_warning), w.t("settings.language_restart_warning").c_str());
    gtk_label_set_text(GTK_LABEL(l.row_label), w.t("settings.select_language").c_str());
    gtk_label_set_text(
        GTK_LABEL(l.current_language),
        w.ctx.localization->t_arg("settings.current_language", current < kNames.size() ? kNames[current] : kNames[0])
            .c_str());
}

Status open_settings_window(SettingsWindowContext context) {
    LOG_INFO("Opening Settings window...");
    if (auto analytics = telemetry::AnalyticsService::instance()) analytics->record_window_opened("settings");
    {
        std::lock_guard lock(open_mutex);
        if (SETTINGS_WINDOW_OPEN) {
            LOG_WARN("Settings window is already open");
            return ok();
        }
        SETTINGS_WINDOW_OPEN = true;
    }
    if (!gdk_display_get_default()) {
        LOG_WARN("GTK not initialized");
        set_open(false);
        return fail(Error("GTK not initialized"));
    }

    auto w = std::make_shared<SettingsWindow>();
    w->ctx = std::move(context);
    w->controller = w->ctx.controller;
    if (auto loaded = w->ctx.settings->load_user_settings()) {
        w->loaded = *loaded;
    } else {
        // Showing defaults would let Save write them over the user's real settings.
        LOG_WARN("Failed to load settings: {}", loaded.error().message());
        w->loaded = UserSettings::defaults();
        w->load_failed = true;
    }
    apply_density_font(w->loaded.ui_density);
    LOG_INFO("Loaded settings from database:");
    LOG_INFO("   clipboard.max_history_size: {}", w->loaded.clipboard_history_max_items);
    LOG_INFO("   capture.max_in_menu: {}", w->loaded.capture_max_in_menu);
    LOG_INFO("   clipboard.auto_clear_clipboard: {}", w->loaded.clipboard_auto_clear);
    LOG_INFO("   clipboard.auto_clear_delay_seconds: {}", w->loaded.clipboard_auto_clear_delay);
    w->working = w->loaded;
    if (w->ctx.ocr_languages) w->installed_ocr = w->ctx.ocr_languages->list_installed_languages_blocking();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = window;
    gtk_widget_set_name(window, "settings_window");
    const std::string title = w->t("app.settings") + " - " + w->t("app.title");
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    set_default_size_for_text(GTK_WINDOW(window), 1071, 680);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_widget_set_app_paintable(window, TRUE);
    mark_own_palette(window);
    {
        std::lock_guard lock(open_mutex);
        open_window = window;
    }
    // The state lives as long as the window (and the theme poll, which holds it too).
    g_object_set_data_full(G_OBJECT(window), "settings_window_state", new std::shared_ptr<SettingsWindow>(w),
                           [](gpointer p) { delete static_cast<std::shared_ptr<SettingsWindow>*>(p); });

    const bool dark = w->ctx.themes && w->ctx.themes->resolved_theme() == ResolvedTheme::Dark;
    apply_theme_css(window, dark);
    install_settings_css();
    apply_density_css(window, w->loaded.ui_density);
    if (w->ctx.themes) {
        w->theme_updates.emplace(w->ctx.themes->subscribe());
        poll_theme(w, 300);
    }

    // Frame
    GtkWidget* main_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(main_box, "settings_main_vbox");
    GtkWidget* chrome = gtk_event_box_new();
    gtk_widget_set_name(chrome, "settings_window_chrome");
    GtkWidget* chrome_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_start(chrome_box, 10);
    gtk_widget_set_margin_end(chrome_box, 10);
    gtk_widget_set_margin_top(chrome_box, 6);
    gtk_widget_set_margin_bottom(chrome_box, 6);
    GtkWidget* chrome_title = gtk_label_new(title.c_str());
    gtk_widget_set_name(chrome_title, "settings_window_chrome_title");
    gtk_widget_set_halign(chrome_title, GTK_ALIGN_START);
    gtk_widget_set_hexpand(chrome_title, TRUE);
    gtk_box_pack_start(GTK_BOX(chrome_box), chrome_title, TRUE, TRUE, 0);
    GtkWidget* chrome_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* minimize = chrome_button("─", "settings_window_chrome_btn");
    GtkWidget* maximize = chrome_button("□", "settings_window_chrome_btn");
    GtkWidget* close = chrome_button("✕", "settings_window_chrome_btn_close");
    gtk_widget_set_tooltip_text(minimize, w->t("common.minimize").c_str());
    gtk_widget_set_tooltip_text(maximize, w->t("common.maximize").c_str());
    gtk_widget_set_tooltip_text(close, w->t("dialog.close").c_str());
    for (GtkWidget* b : {minimize, maximize, close}) gtk_box_pack_start(GTK_BOX(chrome_buttons), b, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(chrome_box), chrome_buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(chrome), chrome_box);
    g_signal_connect(chrome, "button-press-event", G_CALLBACK(on_chrome_button_press), nullptr);
    on_signal(minimize, "clicked", [window] { gtk_window_iconify(GTK_WINDOW(window)); });
    on_signal(maximize, "clicked", [window] {
        if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
        else gtk_window_maximize(GTK_WINDOW(window));
    });
    on_signal(close, "clicked", [window] { gtk_window_close(GTK_WINDOW(window)); });
    gtk_box_pack_start(GTK_BOX(main_box), chrome, FALSE, FALSE, 0);

    GtkWidget* shell = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_name(shell, "settings_content_shell");
    GtkWidget* sidebar = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(sidebar, "settings_sidebar");
    gtk_widget_set_size_request(sidebar, 190, -1);
    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_name(header, "settings_sidebar_header");
    gtk_widget_set_margin_start(header, 8);
    gtk_widget_set_margin_end(header, 8);
    gtk_widget_set_margin_top(header, 8);
    gtk_widget_set_margin_bottom(header, 6);
    w->header_title = gtk_label_new(w->t("app.settings").c_str());
    gtk_widget_set_name(w->header_title, "settings_topbar_title");
    w->header_subtitle = gtk_label_new(w->t("app.title").c_str());
    gtk_widget_set_name(w->header_subtitle, "settings_topbar_subtitle");
    for (GtkWidget* l : {w->header_title, w->header_subtitle}) {
        gtk_widget_set_halign(l, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(header), l, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(sidebar), header, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(sidebar), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 4);
    GtkWidget* sidebar_scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sidebar_scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    GtkWidget* list = gtk_list_box_new();
    w->sidebar = list;
    gtk_widget_set_name(list, "settings_stack_sidebar");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_SINGLE);
    gtk_widget_set_vexpand(list, TRUE);
    gtk_widget_set_can_focus(list, FALSE);
    for (size_t row = 0; row < kSections.size(); ++row) {
        GtkWidget* r = gtk_list_box_row_new();
        gtk_widget_set_can_focus(r, FALSE);
        gtk_widget_set_name(r, (std::string("settings_sidebar_row_") + kSections[row].child).c_str());
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        gtk_widget_set_margin_start(box, 8);
        gtk_widget_set_margin_end(box, 8);
        gtk_widget_set_margin_top(box, 6);
        gtk_widget_set_margin_bottom(box, 6);
        if (GtkWidget* icon = icon_image(kSections[row].icon, 20)) {
            gtk_widget_set_valign(icon, GTK_ALIGN_CENTER);
            gtk_box_pack_start(GTK_BOX(box), icon, FALSE, FALSE, 0);
        }
        w->sidebar_labels[row] = gtk_label_new("");
        gtk_widget_set_name(w->sidebar_labels[row], "settings_sidebar_label");
        gtk_widget_set_halign(w->sidebar_labels[row], GTK_ALIGN_START);
        gtk_widget_set_valign(w->sidebar_labels[row], GTK_ALIGN_CENTER);
        gtk_box_pack_start(GTK_BOX(box), w->sidebar_labels[row], FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(r), box);
        gtk_list_box_insert(GTK_LIST_BOX(list), r, -1);
    }
    gtk_list_box_select_row(GTK_LIST_BOX(list), gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 0));
    gtk_container_add(GTK_CONTAINER(sidebar_scroll), list);
    gtk_box_pack_start(GTK_BOX(sidebar), sidebar_scroll, TRUE, TRUE, 0);

    GtkWidget* frame = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(frame, "settings_content_frame");
    w->stack = gtk_stack_new();
    gtk_widget_set_name(w->stack, "settings_stack");
    gtk_stack_set_transition_type(GTK_STACK(w->stack), GTK_STACK_TRANSITION_TYPE_SLIDE_LEFT_RIGHT);
    gtk_stack_set_transition_duration(GTK_STACK(w->stack), 180);
    gtk_box_pack_start(GTK_BOX(frame), w->stack, TRUE, TRUE, 0);

    // Pages, in building order.
    SettingsWindow& s = *w;
    s.pages[0] = build_general_page(s);
    s.pages[1] = build_confirmations_page(s);
    s.pages[2] = build_appearance_page(s);
    s.pages[3] = build_languages_page(s);
    s.pages[4] = build_ocr_page(s);
    s.pages[5] = build_capture_page(s);
    s.pages[6] = build_shortcuts_page(s);
    s.pages[7] = build_about_page(s);
    s.pages[8] = build_protection_page(s);
    for (size_t row = 0; row < kSections.size(); ++row) {
        gtk_style_context_add_class(gtk_widget_get_style_context(s.pages[row]), "settings-page");
        gtk_stack_add_titled(GTK_STACK(w->stack), wrap_page_scroller(s.pages[row]), kSections[row].child,
                             section_title(s, row).c_str());
    }
    g_signal_connect(list, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer stack) {
                         const int index = gtk_list_box_row_get_index(row);
                         if (index >= 0 && index < static_cast<int>(kSections.size()))
                             gtk_stack_set_visible_child_name(GTK_STACK(stack), kSections[index].child);
                     }),
                     w->stack);

    gtk_box_pack_start(GTK_BOX(shell), sidebar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(shell), frame, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(main_box), shell, TRUE, TRUE, 0);

    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_name(bar, "settings_buttons_bar");
    gtk_widget_set_hexpand(bar, TRUE);
    GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_name(actions, "settings_buttons_actions");
    gtk_widget_set_halign(actions, GTK_ALIGN_END);
    gtk_widget_set_margin_start(actions, 12);
    gtk_widget_set_margin_end(actions, 12);
    gtk_widget_set_margin_top(actions, 10);
    gtk_widget_set_margin_bottom(actions, 10);
    w->cancel_button = action_button(w->t("common.cancel"), "settings_cancel_btn", "icons/settings_cancel.png");
    w->save_button = action_button(w->t("common.save"), "settings_save_btn", "icons/settings_save.png");
    gtk_box_pack_end(GTK_BOX(actions), w->save_button, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(actions), w->cancel_button, FALSE, FALSE, 5);
    if (w->load_failed) {
        // Save stays off: what the window shows is not what the user stored.
        w->save_error_label = gtk_label_new(w->t("messages.settings_load_error").c_str());
        gtk_widget_set_name(w->save_error_label, "settings_load_error_label");
        gtk_box_pack_end(GTK_BOX(actions), w->save_error_label, FALSE, FALSE, 5);
        gtk_widget_set_sensitive(w->save_button, FALSE);
    }
    gtk_box_pack_end(GTK_BOX(bar), actions, TRUE, TRUE, 0);
    // How far an export or import has come; shown only while one runs.
    w->transfer_progress = gtk_progress_bar_new();
    gtk_widget_set_name(w->transfer_progress, "settings_transfer_progress");
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(w->transfer_progress), TRUE);
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(w->transfer_progress), 0.1);
    gtk_widget_set_size_request(w->transfer_progress, 320, -1);
    gtk_widget_set_valign(w->transfer_progress, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(w->transfer_progress, 16);
    gtk_widget_set_no_show_all(w->transfer_progress, TRUE);
    gtk_box_pack_start(GTK_BOX(bar), w->transfer_progress, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(main_box), bar, FALSE, FALSE, 0);

    SettingsWindow* raw = w.get();
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), raw);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<SettingsWindow*>(data)->alive = false;
                         set_open(false);
                     }),
                     raw);
    on_signal(w->cancel_button, "clicked", [raw] {
        LOG_INFO("Settings cancelled");
        close_window(*raw);
    });
    on_signal(w->save_button, "clicked", [raw] { save_settings(*raw); });

    gtk_container_add(GTK_CONTAINER(window), main_box);
    refresh_texts(s);
    on_signal(s.language.combo, "changed", [raw] { on_language_changed(*raw); });
    gtk_widget_show_all(window);
    if (w->load_failed) {
        idle_once([w] {
            if (w->alive) show_error(w->gtk_window(), w->t("dialog.error"), w->t("messages.settings_load_error"));
        });
    }
    LOG_INFO("Settings window created and shown");
    return ok();
}

bool settings_window_is_open() {
    std::lock_guard lock(open_mutex);
    return SETTINGS_WINDOW_OPEN;
}

GtkWidget* settings_window_widget() {
    std::lock_guard lock(open_mutex);
    return open_window;
}

}  // namespace moxu::ui::settings
