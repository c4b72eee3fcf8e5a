#include "ui/password_dialog.h"

#include "core/log.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "security/password_lock.h"
#include "ui/dialogs.h"
#include "ui/main_loop.h"
#include "ui/theme_css.h"

namespace moxu::ui {

namespace {

constexpr const char* kCssProviderKey = "password_dialog_css_provider";

constexpr std::string_view kDialogCss = R"css(
#password_dialog_window {
  background-color: #151d2b;
  border: 1px solid rgba(255, 255, 255, 0.14);
  border-radius: 12px;
}
#password_dialog_root {
  background-color: #151d2b;
  border-radius: 12px;
}
#password_dialog_chrome {
  background-color: #0e1626;
  border-bottom: 1px solid rgba(255, 255, 255, 0.10);
  border-top-left-radius: 12px;
  border-top-right-radius: 12px;
  min-height: 40px;
}
#password_dialog_chrome_title {
  color: #dce5fb;
  font-weight: 600;
  font-size: 13px;
}
#password_dialog_chrome_close {
  background: transparent;
  background-image: none;
  color: #aab4cc;
  border: none;
  box-shadow: none;
  border-radius: 6px;
  font-size: 16px;
  padding: 2px 10px;
}
#password_dialog_chrome_close:hover {
  background-color: #8e2e3f;
  color: #ffffff;
}
#password_dialog_body,
#password_dialog_btn_bar {
  background-color: #151d2b;
}
#password_dialog_body box,
#password_dialog_btn_bar box {
  background-color: transparent;
}
#password_dialog_label {
  color: #b8c4e0;
  font-size: 12px;
  font-weight: 500;
}
#password_dialog_entry {
  background-color: #1b2232;
  background-image: none;
  color: #e8edf9;
  caret-color: #e8edf9;
  border-radius: 8px;
  border: 1px solid rgba(255, 255, 255, 0.10);
  padding: 8px 12px;
  font-size: 13px;
  box-shadow: none;
}
#password_dialog_entry:focus {
  border-color: rgba(85, 214, 170, 0.72);
  box-shadow: inset 0 0 0 1px rgba(85, 214, 170, 0.18);
}
#password_dialog_error {
  color: #ff6b6b;
  font-size: 11px;
  font-style: italic;
}
#password_dialog_ok_btn {
  background-color: #087a5d;
  background-image: none;
  color: #ffffff;
  font-weight: 600;
  border-radius: 8px;
  border: 1px solid rgba(8, 122, 93, 0.85);
  padding: 6px 18px;
  font-size: 13px;
  box-shadow: none;
  text-shadow: none;
}
#password_dialog_ok_btn label {
  color: #ffffff;
}
#password_dialog_ok_btn:hover {
  background-color: #066b52;
}
#password_dialog_ok_btn:focus {
  box-shadow: inset 0 0 0 1px rgba(255, 255, 255, 0.14);
}
#password_dialog_cancel_btn {
  background-color: #272f43;
  background-image: none;
  color: #e9eefb;
  border-radius: 8px;
  border: 1px solid rgba(255, 255, 255, 0.08);
  padding: 6px 14px;
  font-size: 13px;
  box-shadow: none;
  text-shadow: none;
}
#password_dialog_cancel_btn label {
  color: #e9eefb;
}
#password_dialog_cancel_btn:hover {
  background-color: #30384f;
}
#password_dialog_cancel_btn:focus {
  border-color: rgba(255, 255, 255, 0.18);
}
)css";

std::function<void(GtkWidget*)>& window_observer() {
    static std::function<void(GtkWidget*)> observer;
    return observer;
}

bool display_available() { return gdk_screen_get_default() != nullptr; }

// What one nested loop hands back: the typed texts when the user confirmed.
struct DialogState {
    GMainLoop* loop = nullptr;
    GtkWidget* current_entry = nullptr;  // set-password dialog, when a password is stored
    GtkWidget* entry = nullptr;
    GtkWidget* confirm_entry = nullptr;  // set-password dialog only
    GtkWidget* error_label = nullptr;
    std::string stored_hash;  // the current password must match it
    std::unique_ptr<WipedText> answer;
    std::unique_ptr<WipedText> current_answer;
};

void quit_loop(DialogState* state) {
    if (g_main_loop_is_running(state->loop)) g_main_loop_quit(state->loop);
}

std::unique_ptr<WipedText> entry_text(GtkWidget* entry) {
    return std::make_unique<WipedText>(std::string(gtk_entry_get_text(GTK_ENTRY(entry))));
}

void focus_on_map(GtkWidget* window, GtkWidget* entry) {
    g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget*, gpointer e) { gtk_widget_grab_focus(GTK_WIDGET(e)); }),
                     entry);
}

// Shared by both windows: Cancel, the close button and any other way of closing end the loop
// with no answer; Escape is not one of them.
void wire_cancel(GtkWidget* window, GtkWidget* cancel, DialogState* state) {
    g_signal_connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer s) { quit_loop(static_cast<DialogState*>(s)); }),
                     state);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer s) -> gboolean {
                         quit_loop(static_cast<DialogState*>(s));
                         return TRUE;
                     }),
                     state);
}

// Runs the window's nested loop; false when `owner` went meanwhile or the program is stopping,
// which ends the dialog with no answer.
bool run_dialog(GtkWidget* window, DialogState& state, GtkWidget* owner) {
    gtk_widget_show_all(window);
    gtk_widget_hide(state.error_label);
    if (auto& observer = window_observer()) observer(window);
    bool owner_gone = false;
    bool stopping = false;
    {
        EndsWithWindow ends(owner, [&state] { quit_loop(&state); });
        // The program's shutdown ends the dialog as Cancel would.
        ModalLoopEnd on_shutdown([&state, &stopping] {
            stopping = true;
            quit_loop(&state);
        });
        g_main_loop_run(state.loop);
        owner_gone = ends.window_gone();
    }
    if (owner_gone || stopping) {
        state.answer.reset();
        state.current_answer.reset();
    }

    // Leave nothing of the typed texts in the entries' buffers.
    for (GtkWidget* e : {state.current_entry, state.entry, state.confirm_entry})
        if (e) gtk_entry_set_text(GTK_ENTRY(e), "");
    gtk_widget_hide(window);
    // Lets the hidden window leave the screen, within a bound.
    ui::pump_pending(std::chrono::milliseconds(200));
    gtk_widget_destroy(window);
    g_main_loop_unref(state.loop);
    state.loop = nullptr;
    return !owner_gone && !stopping;
}

void submit_unlock(DialogState* state) {
    auto typed = entry_text(state->entry);
    if (typed->value().empty()) {
        show_dialog_error(state->error_label, "Password cannot be empty.");
        return;
    }
    state->answer = std::move(typed);
    quit_loop(state);
}

void submit_new_password(DialogState* state) {
    if (state->current_entry) {
        auto current = entry_text(state->current_entry);
        if (!verify_password(current->value(), state->stored_hash)) {
            show_dialog_error(state->error_label, "Current password is incorrect.");
            gtk_entry_set_text(GTK_ENTRY(state->current_entry), "");
            gtk_widget_grab_focus(state->current_entry);
            return;
        }
        state->current_answer = std::move(current);
    }
    auto first = entry_text(state->entry);
    auto second = entry_text(state->confirm_entry);
    if (first->value().empty()) {
        show_dialog_error(state->error_label, "Password cannot be empty.");
        return;
    }
    if (first->value() != second->value()) {
        show_dialog_error(state->error_label, "Passwords do not match.");
        gtk_entry_set_text(GTK_ENTRY(state->confirm_entry), "");
        gtk_widget_grab_focus(state->confirm_entry);
        return;
    }
    state->answer = std::move(first);
    quit_loop(state);
}

void show_error_box(std::string_view text, std::string_view secondary) {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                            std::string(text).c_str());
    gtk_widget_set_name(box, "password_dialog_error_box");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", std::string(secondary).c_str());
    style_message_box(box, nullptr);
    if (auto& observer = window_observer()) observer(box);
    run_modal(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

void set_card(PasswordCard& card, bool has_password) {
    if (card.status_label)
        gtk_label_set_text(GTK_LABEL(card.status_label),
                           (has_password ? card.status_set : card.status_not_set).c_str());
    for (GtkWidget* sw : {card.tray_switch, card.settings_switch}) {
        if (!sw) continue;
        if (!has_password) gtk_switch_set_active(GTK_SWITCH(sw), FALSE);
        gtk_widget_set_sensitive(sw, has_password);
    }
    if (card.remove_button) gtk_widget_set_sensitive(card.remove_button, has_password);
}

}  // namespace

GtkWidget* dialog_window(int width) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "password_dialog_window");
    gtk_window_set_default_size(GTK_WINDOW(window), width, -1);
    gtk_widget_set_size_request(window, width, -1);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_container_set_border_width(GTK_CONTAINER(window), 0);
    mark_own_palette(window);
    return window;
}

void apply_dialog_css(GtkWidget* window) {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(provider, kDialogCss.data(), gssize(kDialogCss.size()), &error)) {
        // An unstyled window still works.
        if (error) g_error_free(error);
        g_object_unref(provider);
        return;
    }
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 3);
    g_object_set_data_full(G_OBJECT(window), kCssProviderKey, provider, g_object_unref);
    // The screen would keep every dialog's sheet for the rest of the run: take it back with the window.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                         auto* p = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(w), kCssProviderKey));
                         if (p) gtk_style_context_remove_provider_for_screen(gtk_widget_get_screen(w), p);
                     }),
                     nullptr);
}

DialogLayout dialog_layout() {
    DialogLayout l{};
    l.root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(l.root, "password_dialog_root");
    l.chrome = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_set_homogeneous(GTK_BOX(l.chrome), FALSE);
    gtk_widget_set_name(l.chrome, "password_dialog_chrome");
    l.body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_name(l.body, "password_dialog_body");
    gtk_widget_set_margin_start(l.body, 20);
    gtk_widget_set_margin_end(l.body, 20);
    gtk_widget_set_margin_top(l.body, 16);
    gtk_widget_set_margin_bottom(l.body, 16);
    l.button_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_name(l.button_bar, "password_dialog_btn_bar");
    gtk_widget_set_margin_start(l.button_bar, 16);
    gtk_widget_set_margin_end(l.button_bar, 16);
    gtk_widget_set_margin_top(l.button_bar, 0);
    gtk_widget_set_margin_bottom(l.button_bar, 12);
    gtk_box_pack_start(GTK_BOX(l.root), l.chrome, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(l.root), l.body, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(l.root), l.button_bar, FALSE, FALSE, 0);
    return l;
}

void dialog_chrome(GtkWidget* chrome, std::string_view title, GtkWidget* window, GMainLoop* loop) {
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_start(content, 14);
    gtk_widget_set_margin_top(content, 10);
    gtk_widget_set_margin_bottom(content, 10);
    GtkWidget* icon = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(icon), "<span font='14'>🔒</span>");
    GtkWidget* title_label = gtk_label_new(std::string(title).c_str());
    gtk_widget_set_name(title_label, "password_dialog_chrome_title");
    gtk_box_pack_start(GTK_BOX(content), icon, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), title_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(chrome), content, TRUE, TRUE, 0);

    GtkWidget* close = gtk_button_new_with_label("×");
    gtk_widget_set_tooltip_text(close, "Close");
    gtk_widget_set_name(close, "password_dialog_chrome_close");
    gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
    gtk_widget_set_margin_end(close, 6);
    gtk_widget_set_margin_top(close, 4);
    gtk_widget_set_margin_bottom(close, 4);
    gtk_box_pack_end(GTK_BOX(chrome), close, FALSE, FALSE, 0);
    g_signal_connect(close, "clicked", G_CALLBACK(+[](GtkButton*, gpointer l) {
                         if (g_main_loop_is_running(static_cast<GMainLoop*>(l))) g_main_loop_quit(static_cast<GMainLoop*>(l));
                     }),
                     loop);

    // The window has no title bar of the system's: the chrome moves it.
    gtk_widget_add_events(chrome, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(chrome, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer w) -> gboolean {
                         if (event->button == 1)
                             gtk_window_begin_move_drag(GTK_WINDOW(w), 1, int(event->x_root), int(event->y_root),
                                                        event->time);
                         return FALSE;
                     }),
                     window);
}

GtkWidget* password_entry(std::optional<std::string_view> placeholder) {
    GtkWidget* entry = gtk_entry_new();
    gtk_widget_set_name(entry, "password_dialog_entry");
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    if (placeholder) gtk_entry_set_placeholder_text(GTK_ENTRY(entry), std::string(*placeholder).c_str());
    return entry;
}

GtkWidget* dialog_label(std::string_view text) {
    GtkWidget* label = gtk_label_new(std::string(text).c_str());
    gtk_widget_set_name(label, "password_dialog_label");
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_widget_set_margin_bottom(label, 2);
    return label;
}

GtkWidget* dialog_error_label() {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_widget_set_name(label, "password_dialog_error");
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_widget_set_margin_top(label, 2);
    gtk_widget_set_no_show_all(label, FALSE);
    return label;
}

void show_dialog_error(GtkWidget* error_label, std::string_view text) {
    gchar* escaped = g_markup_escape_text(text.data(), gssize(text.size()));
    const std::string markup = std::string("<span foreground='#ff6b6b'>") + escaped + "</span>";
    g_free(escaped);
    gtk_label_set_markup(GTK_LABEL(error_label), markup.c_str());
    gtk_widget_show(error_label);
}

GtkWidget* dialog_ok_button(std::string_view label) {
    GtkWidget* button = gtk_button_new_with_label(std::string(label).c_str());
    gtk_widget_set_name(button, "password_dialog_ok_btn");
    return button;
}

GtkWidget* dialog_cancel_button() {
    GtkWidget* button = gtk_button_new_with_label("Cancel");
    gtk_widget_set_name(button, "password_dialog_cancel_btn");
    return button;
}

std::unique_ptr<WipedText> prompt_password(std::string_view title, GtkWidget* owner) {
    if (!display_available()) {
        LOG_WARN("⚠️ GTK not initialized — password prompt unavailable");
        return nullptr;
    }
    DialogState state;
    state.loop = g_main_loop_new(nullptr, FALSE);
    GtkWidget* window = dialog_window(380);
    apply_dialog_css(window);
    DialogLayout layout = dialog_layout();
    gtk_container_add(GTK_CONTAINER(window), layout.root);
    dialog_chrome(layout.chrome, title, window, state.loop);

    state.entry = password_entry("Enter password…");
    state.error_label = dialog_error_label();
    gtk_box_pack_start(GTK_BOX(layout.body), state.entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(layout.body), state.error_label, FALSE, FALSE, 0);
    GtkWidget* cancel = dialog_cancel_button();
    GtkWidget* ok = dialog_ok_button("Unlock");
    gtk_box_pack_end(GTK_BOX(layout.button_bar), ok, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(layout.button_bar), cancel, FALSE, FALSE, 4);

    auto submit = G_CALLBACK(+[](GtkWidget*, gpointer s) { submit_unlock(static_cast<DialogState*>(s)); });
    g_signal_connect(state.entry, "activate", submit, &state);
    g_signal_connect(ok, "clicked", submit, &state);
    wire_cancel(window, cancel, &state);
    focus_on_map(window, state.entry);

    run_dialog(window, state, owner);
    return std::move(state.answer);
}

std::unique_ptr<WipedText> prompt_unlock_settings(const LocalizationManager& l) {
    return prompt_password(l.t("security.unlock_settings"));
}
std::unique_ptr<WipedText> prompt_unlock_tray(const LocalizationManager& l) {
    return prompt_password(l.t("security.unlock_tray"));
}
std::unique_ptr<WipedText> prompt_unlock_captures(const LocalizationManager& l) {
    return prompt_password(l.t("security.unlock_captures"));
}
std::unique_ptr<WipedText> prompt_unlock_clipboard(const LocalizationManager& l) {
    return prompt_password(l.t("security.unlock_clipboard"));
}

void show_set_password_dialog(const database::SettingsRepository& settings, PasswordCard& card, RebuildSender& rebuild) {
    if (!display_available()) {
        LOG_WARN("⚠️ GTK not initialized — password dialog unavailable");
        return;
    }
    DialogState state;
    auto stored = settings.get(kTrayPasswordHashKey);
    if (!stored) {
        // Without knowing whether a password exists we cannot ask for it: change nothing.
        LOG_WARN("Failed to save tray password: {}", stored.error().message());
        show_error_box(card.failed_save, stored.error().message());
        return;
    }
    const bool has_password = stored->has_value() && !(*stored)->empty();
    if (has_password) state.stored_hash = **stored;

    state.loop = g_main_loop_new(nullptr, FALSE);
    GtkWidget* window = dialog_window(400);
    apply_dialog_css(window);
    DialogLayout layout = dialog_layout();
    gtk_container_add(GTK_CONTAINER(window), layout.root);
    dialog_chrome(layout.chrome, "Set Tray Password", window, state.loop);

    GtkBox* body = GTK_BOX(layout.body);
    if (has_password) {
        gtk_box_pack_start(body, dialog_label("Current password"), FALSE, FALSE, 0);
        state.current_entry = password_entry("Current password…");
        gtk_box_pack_start(body, state.current_entry, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(body, dialog_label("New password"), FALSE, FALSE, 0);
    state.entry = password_entry("New password…");
    gtk_box_pack_start(body, state.entry, FALSE, FALSE, 0);
    gtk_box_pack_start(body, gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), FALSE, FALSE, 2);
    gtk_box_pack_start(body, dialog_label("Confirm password"), FALSE, FALSE, 0);
    state.confirm_entry = password_entry("Confirm password…");
    gtk_box_pack_start(body, state.confirm_entry, FALSE, FALSE, 0);
    state.error_label = dialog_error_label();
    gtk_box_pack_start(body, state.error_label, FALSE, FALSE, 0);

    GtkWidget* cancel = dialog_cancel_button();
    GtkWidget* ok = dialog_ok_button("Set Password");
    gtk_box_pack_end(GTK_BOX(layout.button_bar), ok, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(layout.button_bar), cancel, FALSE, FALSE, 4);

    auto submit = G_CALLBACK(+[](GtkWidget*, gpointer s) { submit_new_password(static_cast<DialogState*>(s)); });
    g_signal_connect(state.confirm_entry, "activate", submit, &state);
    g_signal_connect(ok, "clicked", submit, &state);
    wire_cancel(window, cancel, &state);
    focus_on_map(window, state.current_entry ? state.current_entry : state.entry);

    if (!run_dialog(window, state, card.owner)) {
        LOG_INFO("Password dialog ended with its window: the tray password is unchanged");
        return;
    }
    if (!state.answer) return;

    const std::string_view current = state.current_answer ? std::string_view(state.current_answer->value()) : "";
    if (auto saved = set_tray_password(settings, state.answer->value(), current); !saved) {
        LOG_WARN("Failed to save tray password: {}", saved.error().message());
        show_error_box(card.failed_save, saved.error().message());
        return;
    }
    LOG_INFO("Tray password set");
    if (card.status_label) gtk_label_set_text(GTK_LABEL(card.status_label), card.status_set.c_str());
    for (GtkWidget* w : {card.tray_switch, card.settings_switch, card.remove_button})
        if (w) gtk_widget_set_sensitive(w, TRUE);
    request_rebuild(rebuild);
}

void clear_tray_password(const database::SettingsRepository& settings, PasswordCard& card, RebuildSender& rebuild) {
    auto stored = settings.get(kTrayPasswordHashKey);
    if (!stored) {
        LOG_WARN("⚠️ Password lock unreadable: {}", stored.error().message());
        return;
    }
    if (stored->has_value() && !(*stored)->empty()) {
        // Removing the password asks for it first: an open session alone must not drop the lock.
        // The card's window may go while the prompt waits; the prompt goes with it.
        EndsWithWindow watch(card.owner, nullptr);
        auto typed = prompt_password("Remove Tray Password", card.owner);
        if (!typed || watch.window_gone()) return;
        if (!verify_password(typed->value(), **stored)) {
            LOG_INFO("❌ Incorrect tray password");
            show_error_box("Incorrect password", "The tray password was not removed.");
            return;
        }
    }
    remove_tray_password(settings);
    set_card(card, false);
    request_rebuild(rebuild);
}

void set_password_window_observer(std::function<void(GtkWidget* window)> observer) {
    window_observer() = std::move(observer);
}

}  // namespace moxu::ui
