// The entry actions of the clipboard history window.

#include <gdk/gdkkeysyms.h>

#include <algorithm>

#include "clipboard/ui/clipboard_window_state.h"
#include "core/log.h"
#include "ui/dialogs.h"
#include "ui/main_loop.h"
#include "ui/theme_css.h"
#include "ui/widgets.h"

namespace moxu::clipboard_window {
namespace {

constexpr std::string_view kCaretCss = "textview, textview text { caret-color: #55d6aa; }";

GtkWindow* window_of(const State& s) { return GTK_WINDOW(s.window); }

void show_failure(const State& s, GtkWindow* over, const Error& error) {
    ui::show_error(over, s.ctx.localization->t("dialog.error"), error.message());
}

// Puts the text on the clipboard; `on_written` runs on the main thread once it is there. A
// failure is shown over the window, which stays as it is.
void write_clipboard(const StatePtr& s, const std::string& text, std::function<void(State&)> on_written) {
    std::weak_ptr<State> weak = s;
    auto done = [weak, on_written = std::move(on_written)](Status outcome) {
        ui::idle_once([weak, on_written, outcome = std::move(outcome)] {
            auto st = weak.lock();
            if (!st || !st->alive) return;
            if (!outcome) {
                LOG_ERROR("Failed to copy to clipboard: {}", outcome.error().message());
                show_failure(*st, window_of(*st), outcome.error());
                return;
            }
            if (on_written) on_written(*st);
        });
    };
    if (!s->ctx.set_clipboard) {
        done(fail("Clipboard not available"));
        return;
    }
    s->ctx.set_clipboard(text, std::move(done));
}

bool confirm_delete_entry(const State& s) {
    auto remove_items = s.ctx.settings->get("confirm.remove_items");
    if (remove_items && *remove_items && **remove_items == "false") return true;
    auto disable_all = s.ctx.settings->get("confirm.disable_all");
    if (disable_all && *disable_all && **disable_all == "true") return true;
    return ui::confirm(window_of(s), tr(s, "messages.confirm_delete_title"), tr(s, "messages.confirm_delete_item"));
}

// Idle callbacks after a deletion; each finds its row again when it runs, by the entry's id or
// by its place among the rows shown then.
void select_row_and_focus_list(const StatePtr& s, std::optional<int64_t> id) {
    std::weak_ptr<State> weak = s;
    ui::idle_once([weak, id] {
        auto st = weak.lock();
        if (!st || !st->alive) return;
        if (id) st->recent->select_id(*id);
        gtk_widget_grab_focus(st->recent->widget());
    });
}

void select_visible_row_at(const StatePtr& s, size_t position) {
    std::weak_ptr<State> weak = s;
    ui::idle_once([weak, position] {
        auto st = weak.lock();
        if (!st || !st->alive) return;
        const size_t n = st->recent->shown_count();
        if (n > 0) st->recent->select(std::min(position, n - 1));
        gtk_widget_grab_focus(st->recent->widget());
    });
}

struct EditDialog {
    std::weak_ptr<State> state;
    GtkWidget* dialog;
    GtkTextView* text;
    int64_t id;
};

void save_edit(EditDialog& edit) {
    auto s = edit.state.lock();
    if (!s) return;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(edit.text);
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* raw = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    if (raw) {
        std::string text(raw);
        g_free(raw);
        if (auto updated = s->ctx.clipboard->update_content(edit.id, text); !updated) {
            // The user's edit stays in the open dialog, so nothing typed is lost.
            LOG_ERROR("Failed to update clipboard item: {}", updated.error().message());
            show_failure(*s, GTK_WINDOW(edit.dialog), updated.error());
            return;
        }
        if (s->ctx.cache) s->ctx.cache->update_text(edit.id, text);
        // Read at once rather than on the next refresh tick, so the edited row can be selected
        // again when the dialog goes.
        refresh(*s, false);
    }
    gtk_widget_destroy(edit.dialog);
}

gboolean on_edit_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto& edit = *static_cast<EditDialog*>(data);
    if ((event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) && (event->state & GDK_CONTROL_MASK)) {
        save_edit(edit);
        return GDK_EVENT_STOP;
    }
    if (event->keyval == GDK_KEY_Escape) {
        gtk_widget_destroy(edit.dialog);
        return GDK_EVENT_STOP;
    }
    return GDK_EVENT_PROPAGATE;
}

void on_edit_destroy(GtkWidget* dialog, gpointer data) {
    auto& edit = *static_cast<EditDialog*>(data);
    auto s = edit.state.lock();
    if (!s) return;
    if (s->edit_dialog == dialog) s->edit_dialog = nullptr;
    if (!s->alive) return;
    if (!gtk_widget_get_visible(s->window)) {
        // The window was closed while the dialog was open and only waited for it; it goes once
        // the dialog is gone.
        std::weak_ptr<State> weak = s;
        ui::idle_once([weak] {
            auto st = weak.lock();
            if (st && st->alive && !st->edit_dialog && !gtk_widget_get_visible(st->window)) gtk_widget_destroy(st->window);
        });
        return;
    }
    if (s->recent->select_id(edit.id)) gtk_widget_grab_focus(s->recent->widget());
}

GdkRectangle primary_screen() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, 0, 0};
    if (monitor) gdk_monitor_get_geometry(monitor, &area);
    return area;
}

}  // namespace

void copy_selected(const StatePtr& s) {
    Selection entry = selected_entry(*s);
    if (!entry) return;
    const ClipboardRowData record = *entry.record;
    (void)s->ctx.clipboard->bring_to_top(record.id);
    write_clipboard(s, record.text, [](State& st) {
        if (st.ctx.analytics) (void)st.ctx.analytics->add_to_counter("clipboard_copy_from_history", 1);
    });
}

void activate_row(const StatePtr& s, ClipboardList& list, GtkTreePath* path) {
    const ClipboardRowData* found = list.record_at(path);
    if (!found) return;
    const ClipboardRowData record = *found;
    (void)s->ctx.clipboard->bring_to_top(record.id);
    // Closing and pasting wait for the text to be on the clipboard; after a failure there is
    // nothing to paste and the window stays so the user sees why.
    write_clipboard(s, record.text, [](State& st) {
        close_window(st);
        if (st.paste_on_activate && st.ctx.inject_paste) st.ctx.inject_paste(st.previous_active);
    });
}

void toggle_pin(const StatePtr& s) {
    Selection entry = selected_entry(*s);
    if (!entry) return;
    const int64_t id = entry.record->id;
    auto pinned = s->ctx.clipboard->toggle_pinned(id);
    if (!pinned) {
        LOG_ERROR("Failed to toggle pin: {}", pinned.error().message());
        return;
    }
    ui::set_widget_tooltip(s->pin_button, tr(*s, *pinned ? "clipboard.action_unpin" : "clipboard.action_pin"));
    LOG_INFO("Toggled pin status to: {} - refreshing lists", *pinned);
    if (s->ctx.cache) s->ctx.cache->set_pinned(id, *pinned);
    refresh(*s, true);
}

void toggle_protect(const StatePtr& s) {
    Selection entry = selected_entry(*s);
    if (!entry) return;
    const int64_t id = entry.record->id;
    auto is_protected = s->ctx.clipboard->toggle_protected(id);
    if (!is_protected) {
        LOG_ERROR("Failed to toggle protect: {}", is_protected.error().message());
        return;
    }
    ui::set_widget_tooltip(s->protect_button,
                           tr(*s, *is_protected ? "clipboard.action_unprotect" : "clipboard.action_protect"));
    LOG_INFO("Toggled protect status to: {}", *is_protected);
    if (s->ctx.cache) s->ctx.cache->set_protected(id, *is_protected);
    // The entry stays selected in the new rows, and its preview is shown again: masked at once.
    refresh(*s, true);
}

void edit_selected(const StatePtr& s) {
    if (s->edit_dialog && gtk_widget_get_visible(s->edit_dialog)) {
        gtk_widget_destroy(s->edit_dialog);
        return;
    }
    const ClipboardRowData* record = s->recent->selected();
    if (!record) return;

    GtkWidget* dialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    ui::set_widget_name(dialog, "clipboard_edit_dialog");
    gtk_window_set_title(GTK_WINDOW(dialog), tr(*s, "clipboard.edit_dialog_title").c_str());
    gtk_window_set_default_size(GTK_WINDOW(dialog), 420, 380);
    gtk_window_set_transient_for(GTK_WINDOW(dialog), window_of(*s));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);

    int wx = 0, wy = 0, ww = 0, wh = 0;
    gtk_window_get_position(window_of(*s), &wx, &wy);
    gtk_window_get_size(window_of(*s), &ww, &wh);
    const GdkRectangle screen = primary_screen();
    auto [x, y] = edit_dialog_position(wx, wy, ww, wh, screen.width, screen.height);
    gtk_window_move(GTK_WINDOW(dialog), x, y);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(box), 8);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    GtkWidget* text = ui::text_view("clipboard_edit_text", {.side_margin = 10, .end_margin = 10});
    // On the text view's own style, not the whole screen: every dialog would otherwise add a
    // screen-wide rule that outlives it.
    ui::add_widget_css(text, kCaretCss, ui::kThemePriority);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text));
    gtk_text_buffer_set_text(buffer, record->text.c_str(), static_cast<int>(record->text.size()));
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(buffer, &start);
    gtk_text_buffer_place_cursor(buffer, &start);
    gtk_container_add(GTK_CONTAINER(scroll), text);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    GtkWidget* cancel = gtk_button_new_with_label((tr(*s, "common.cancel") + " (Esc)").c_str());
    ui::set_widget_name(cancel, "clipboard_edit_cancel");
    GtkWidget* save = gtk_button_new_with_label((tr(*s, "common.save") + " (Ctrl+Enter)").c_str());
    ui::set_widget_name(save, "clipboard_edit_save");
    gtk_box_pack_start(GTK_BOX(buttons), cancel, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), save, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(dialog), box);

    auto* edit = new EditDialog{s, dialog, GTK_TEXT_VIEW(text), record->id};
    g_object_set_data_full(G_OBJECT(dialog), "clipboard_edit", edit,
                           [](gpointer data) { delete static_cast<EditDialog*>(data); });
    g_signal_connect_swapped(cancel, "clicked", G_CALLBACK(gtk_widget_destroy), dialog);
    g_signal_connect(save, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         save_edit(*static_cast<EditDialog*>(data));
                     }),
                     edit);
    g_signal_connect(text, "key-press-event", G_CALLBACK(on_edit_key), edit);
    gtk_widget_add_events(dialog, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(dialog, "button-press-event", G_CALLBACK(ui::window_ctrl_drag_press), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_edit_destroy), edit);

    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(text);
    if (s->edit_dialog) gtk_widget_destroy(s->edit_dialog);
    s->edit_dialog = dialog;
}

void delete_selected(const StatePtr& s, DeletePath path) {
    const ClipboardRowData* record = s->recent->selected();
    if (!record) return;
    // Only the id goes past the question: it runs a loop of its own, in which a refresh may
    // replace every record and row of the lists, or the window may go.
    const int64_t id = record->id;
    record = nullptr;
    const bool asked = confirm_delete_entry(*s);
    if (!s->alive) return;
    if (path == DeletePath::search_key) gtk_widget_grab_focus(GTK_WIDGET(s->search));
    if (!asked) return;
    if (auto removed = s->ctx.clipboard->remove(id); !removed) {
        LOG_ERROR("Failed to delete clipboard item: {}", removed.error().message());
        show_failure(*s, window_of(*s), removed.error());
        return;
    }
    if (s->ctx.cache) s->ctx.cache->remove(id);

    // The row shown next takes the deleted one's place among the shown rows, or the last place
    // when it was the last.
    const std::optional<size_t> position = s->recent->position_of(id);
    s->recent->remove(id);
    const size_t left = s->recent->shown_count();
    const std::optional<size_t> next_position =
        position && left > 0 ? std::optional(std::min(*position, left - 1)) : std::nullopt;
    const ClipboardRowData* next = next_position ? s->recent->shown_record(*next_position) : nullptr;
    if (s->ctx.request_menu_rebuild) s->ctx.request_menu_rebuild();

    switch (path) {
        case DeletePath::button:
            select_row_and_focus_list(s, next ? std::optional(next->id) : std::nullopt);
            break;
        case DeletePath::search_key:
            hide_smart_actions(*s);
            if (next_position) s->recent->select(*next_position);
            gtk_widget_grab_focus(GTK_WIDGET(s->search));
            break;
        case DeletePath::list_key:
            hide_smart_actions(*s);
            select_visible_row_at(s, position.value_or(0));
            break;
    }
}

void send_selected(const StatePtr& s) {
    const ClipboardRowData* record = s->recent->selected();
    if (!record) return;
    const std::string text = record->text;
    LOG_INFO("Sending clipboard entry to the phone: {} chars", utf8_length(text));
    std::weak_ptr<State> weak = s;
    auto done = [weak](Status outcome) {
        ui::idle_once([weak, outcome = std::move(outcome)] {
            auto st = weak.lock();
            if (!st || !st->alive) return;
            if (outcome) {
                ui::show_message(window_of(*st), tr(*st, "clipboard.send_to_android"), tr(*st, "dialog.success"));
            } else {
                LOG_WARN("Failed to send clipboard entry: {}", outcome.error().message());
                show_failure(*st, window_of(*st), outcome.error());
            }
        });
    };
    if (!s->ctx.send_to_phone) {
        done(fail("No active connection"));
        return;
    }
    s->ctx.send_to_phone(text, std::move(done));
}

void smart_action_clicked(const StatePtr& s, ActionKind kind, const std::string& text) {
    const ShellOpen open = s->ctx.shell_open ? s->ctx.shell_open : ShellOpen([](const std::string&) {
        return Status(fail("No handler to open it"));
    });
    if (ClipboardAnalyzer::open_action(kind, text, open)) return;
    auto derived = ClipboardAnalyzer::transform(kind, text);
    if (!derived) return;
    write_clipboard(s, *derived, nullptr);
}

}  // namespace moxu::clipboard_window
