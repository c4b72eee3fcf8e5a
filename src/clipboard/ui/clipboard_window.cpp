/*
 * Runs the clipboard history window as a toggle: one entry point debounces the call, then asks an
 * open window to close, shows a hidden one again or builds a new one. Building makes a shared
 * State, lays out the widgets, connects handlers that get a State pointer, and fills the pinned
 * and recent lists from the database or the cache. Outside code reaches a live window through a
 * close and a refresh channel, which timers on the main loop empty. Closing runs the delete
 * handler, which keeps position and view, then the destroy handler, which drops both senders and
 * marks the State dead. Timers can outlive the widgets, so they check that mark first.
 */
#include "clipboard/ui/clipboard_window.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

#include "clipboard/ui/clipboard_window_state.h"
#include "core/log.h"
#include "ui/main_loop.h"
#include "ui/theme_css.h"
#include "ui/widgets.h"

namespace moxu {

// Cleared by the next call that finds no open window. A call that closes an open window leaves it
// set, so the rebuild waits for the opening after that.
std::atomic<bool> CLIPBOARD_WINDOW_INVALIDATED{false};

namespace clipboard_window {
namespace {

using namespace std::chrono_literals;

// Measured from the last accepted call, not from the last attempt. With calls at 0, 300 and 450
// ms, the one at 300 is dropped and the one at 450 goes through.
constexpr auto kDebounce = 400ms;
constexpr const char* kStateKey = "clipboard_window_state";
// The preview shows at most this much of an entry (some 200 lines): a text view lays out what
// it holds in one turn of the loop, a second or two for a megabyte, 15-30 ms for this much.
constexpr size_t kPreviewBytes = 16 * 1024;

// Process-wide registry.
std::atomic<bool> open_flag{false};
std::mutex last_open_mutex;
std::optional<std::chrono::steady_clock::time_point> last_open;
std::mutex close_mutex;
// Holds a sender from build until on_destroy. Dropping it closes the channel, which is one of the
// two things that end the polling timer. The same goes for refresh_sender.
std::optional<MpscSender<Signal>> close_sender;
std::mutex refresh_mutex;
std::optional<MpscSender<Signal>> refresh_sender;

// Main thread only.
GtkWidget* persistent_window = nullptr;  // the live window; hidden only while its edit dialog is open
// Captures a bare pointer to the search entry of the live window, so it has to be cleared whenever
// that window goes.
std::function<void()> refocus;

// What the user left in the window when it closed, for the next one to show again: a closed
// window is destroyed (an idle tray program holds no hidden window), the view comes back.
struct KeptView {
    std::string search;  // as typed
    bool show_all = false;
    std::optional<int64_t> selected;
    bool selected_pinned = false;
};
// Written when the window closes and taken out by build, so a kept view is restored at most once.
std::optional<KeptView> kept_view;

std::string_view css_text(std::string_view name) {
    auto bytes = ui::resource(name);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The sheets are joined in order of precedence: at equal specificity the later CSS rule wins, so
// the light sheet has to come last to override the shared rules.
void apply_clipboard_theme_css(GtkWidget* window, bool dark) {
    // The search field's navy belongs to the dark theme; the light theme gives it its own field.
    std::string rules(css_text("css/clipboard_window.css"));
    rules += css_text(dark ? "css/clipboard_lists_dark.css" : "css/clipboard_lists_light.css");
    if (!dark) rules += css_text("css/clipboard_window_light.css");
    ui::apply_theme_css(window, dark, rules);
}

State* state_of(gpointer data) { return static_cast<State*>(data); }

// The setting has two layers, a read that may fail and a value that may be absent. Both count as
// false, and so does any text other than exactly "true", such as "1" or "True".
bool setting_is_true(const State& s, std::string_view key) {
    auto value = s.ctx.settings->get(key);
    return value && *value && **value == "true";
}

// Accepts a value only if the whole text is a number that fits 32 bits. "-40" gives -40, while
// "120px", "+5", an empty text and 3000000000 give nothing, so place falls back to centring.
std::optional<int32_t> setting_int32(const State& s, std::string_view key) {
    auto value = s.ctx.settings->get(key);
    if (!value || !*value) return std::nullopt;
    const std::string& text = **value;
    int32_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

// Needs both coordinates: one alone, or one that does not parse, centres the window. The values
// are those on_window_delete stores.
void place(State& s) {
    if (setting_is_true(s, "clipboard_remember_window_position")) {
        auto x = setting_int32(s, "clipboard_window.x");
        auto y = setting_int32(s, "clipboard_window.y");
        if (x && y) {
            gtk_window_move(GTK_WINDOW(s.window), *x, *y);
            return;
        }
    }
    gtk_window_set_position(GTK_WINDOW(s.window), GTK_WIN_POS_CENTER);
}

// GTK text widgets require valid UTF-8, and clipboard bytes may not be. Invalid bytes become the
// replacement character, so the result can be longer than the input. The length is passed on
// because a view need not end in a null byte.
std::string valid_utf8(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

std::string format_size(size_t bytes) {
    gchar* text = g_format_size(bytes);
    std::string out(text);
    g_free(text);
    return out;
}

// Takes the rows over and moves their texts out instead of copying them, so the caller's vector is
// spent afterwards. A given pinned value overrides the one in each row, and an entry without text
// becomes an empty string. The protection mark is copied here, so show_protection has to run
// before.
std::vector<ClipboardRowData> records_of(std::vector<ClipboardRow>&& rows, std::optional<bool> pinned) {
    std::vector<ClipboardRowData> records;
    records.reserve(rows.size());
    for (auto& [id, item] : rows) {
        records.push_back({std::move(item.text_content).value_or(std::string()), id, pinned.value_or(item.pinned),
                           item.is_protected, std::move(item.source), item.created_at, {}});
    }
    return records;
}

// With entry protection switched off in the settings every entry shows in full; the stored
// marks stay, so switching it on again masks the same entries.
void show_protection(const State& s, std::vector<ClipboardRow>& rows) {
    // Clearing the mark touches just the rows read for display.
    if (s.protect_entries) return;
    for (auto& row : rows) row.second.is_protected = false;
}

// The "nothing pinned" text goes along only with a successful read, so a failed read is not
// presented as an empty list.
void fill_pinned(State& s, const char* error_text) {
    auto pinned = s.ctx.clipboard->list_pinned();
    if (!pinned) {
        LOG_ERROR("{}: {}", error_text, pinned.error().message());
        s.pinned->set_records({});
        return;
    }
    show_protection(s, *pinned);
    s.pinned->set_records(records_of(std::move(*pinned), true), tr(s, "clipboard.empty_pinned"));
}

// The caller has to check that there is a cache. The local vector is this function's own, so
// moving from it leaves the cache's entries in place.
std::vector<ClipboardRow> cached_rows(const State& s) {
    auto rows = s.ctx.cache->items(s.list_limit);
    return {std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end())};
}

// The recent list's source (the table of triggers): show-all reads every unpinned row;
// otherwise the cache when asked and it serves entries, else the database with the limit.
Result<std::vector<ClipboardRow>> read_recent(const State& s, bool use_cache) {
    // The cached path is bounded by list_limit, so show-all goes past it to the database.
    if (s.show_all) return s.ctx.clipboard->list_unpinned();
    if (use_cache && s.ctx.cache && !s.ctx.cache->is_empty()) {
        auto rows = cached_rows(s);
        LOG_DEBUG("ClipboardCache: serving {} items from cache", s.ctx.cache->len());
        // The cache can be emptied between the check above and the read; an empty result therefore
        // falls through to the database instead of showing an empty history.
        if (!rows.empty()) return rows;
    }
    return s.ctx.clipboard->list_recent_unpinned(s.list_limit);
}

Result<std::vector<ClipboardRow>> recent_source(const State& s, bool use_cache) {
    auto rows = read_recent(s, use_cache);
    if (rows) show_protection(s, *rows);
    return rows;
}

// Fills the recent list; a failed read shows `error_row` (at build) or leaves the list empty.
template <typename Log>
void fill_recent(State& s, bool use_cache, Log&& log_error, bool error_row) {
    // Both outcomes replace the list's contents: after a failure the old rows do not stay on
    // screen. The caller supplies the log text because the same failure means different things at
    // build, on refresh and on the toggle.
    auto recent = recent_source(s, use_cache);
    if (!recent) {
        log_error(recent.error());
        if (error_row) s.recent->set_records({}, tr(s, "clipboard.error_prefix") + ": " + recent.error().message());
        else s.recent->set_records({});
        return;
    }
    s.recent->set_records(records_of(std::move(*recent), std::nullopt), tr(s, "clipboard.empty_history"));
}

// Runs for the user's clicks only after lay_out has set the initial state. Switching the box off
// may be served from the cache, switching it on reads the database.
void on_show_all_toggled(GtkToggleButton* button, gpointer data) {
    State& s = *state_of(data);
    s.show_all = gtk_toggle_button_get_active(button);
    fill_recent(
        s, true,
        [&s](const Error& e) { LOG_ERROR("Failed to reload items (show_all={}): {}", s.show_all, e.message()); },
        false);
}

// The text must be valid UTF-8, which is why show_preview repairs entry text first. The length is
// given in bytes.
void set_preview(State& s, const std::string& text) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(s.preview);
    gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<int>(text.size()));
}

// Which list the user works in decides what the pin button does and whether delete applies.
void mark_list_in_use(State& s, bool pinned) {
    ui::set_widget_tooltip(s.pin_button, tr(s, pinned ? "clipboard.action_unpin" : "clipboard.action_pin"));
    gtk_widget_set_sensitive(s.delete_button, !pinned);
}

// The window has one selection: a row picked in one list unselects the other, so the buttons
// act on the row the user sees highlighted.
template <std::unique_ptr<ClipboardList> State::*Own, std::unique_ptr<ClipboardList> State::*Other>
void on_selection_changed(GtkTreeSelection*, gpointer data) {
    // One template serves both directions: Own is the list that changed, Other the one to clear.
    // When a selection is removed, the preview and the smart buttons stay as they were.
    State& s = *state_of(data);
    const ClipboardRowData* record = (s.*Own)->selected();
    // This also ends the exchange between the lists: unselecting the other one makes it emit
    // "changed" too, and its handler finds no record and stops here.
    if (!record) return;
    (s.*Other)->unselect();
    mark_list_in_use(s, Own == &State::pinned);
    if (s.previewed == record->id) return;  // the same entry again, as a search keeps its first row
    show_preview(s, *record);
    show_smart_actions(s, record->text);
}

// A press on empty space, or on a row already selected, need not emit "changed", so the press
// itself settles which list is in use. It runs before the tree view's own handling and propagates,
// so the row is still selected as usual.
template <bool Pinned>
gboolean on_list_press(GtkWidget*, GdkEventButton*, gpointer data) {
    State& s = *state_of(data);
    (Pinned ? s.recent : s.pinned)->unselect();
    mark_list_in_use(s, Pinned);
    return GDK_EVENT_PROPAGATE;
}

template <std::unique_ptr<ClipboardList> State::*Own>
void on_row_activated(GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*, gpointer data) {
    State& s = *state_of(data);
    // The shared pointer keeps the State alive through the call even if the window goes away
    // during it. The other handlers that pass shared_from_this rely on the same.
    activate_row(s.shared_from_this(), *(s.*Own), path);
}

gboolean on_list_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_Delete && event->keyval != GDK_KEY_KP_Delete) return GDK_EVENT_PROPAGATE;
    delete_selected(state_of(data)->shared_from_this(), DeletePath::list_key);
    return GDK_EVENT_STOP;
}

// The query is lowered once here and given to both lists. Selecting the first recent match lets
// Enter activate it straight from the search field. With no recent match nothing is selected, even
// if pinned rows match, and the preview keeps the last entry.
void on_search_changed(GtkEditable*, gpointer data) {
    State& s = *state_of(data);
    s.query = lower_text(gtk_entry_get_text(s.search));
    s.recent->set_query(s.query);
    s.pinned->set_query(s.query);
    s.recent->unselect();
    s.pinned->unselect();
    if (s.recent->shown_count() > 0) s.recent->select(0);
}

// Moves among the rows the search leaves visible in the recent list and wraps at both ends. With
// five rows, down from 4 goes to 0 and up from 0 goes to 4; with nothing selected, down starts at
// 0 and up at 4.
void move_selection(State& s, bool up) {
    const size_t n = s.recent->shown_count();
    if (n == 0) return;
    const auto at = s.recent->selected_position();
    size_t next;
    if (!at) next = up ? n - 1 : 0;
    else if (up) next = *at == 0 ? n - 1 : *at - 1;
    else next = *at + 1 == n ? 0 : *at + 1;
    // The list's cursor follows and the row scrolls into view; the keyboard stays in the search.
    s.recent->select(next);
}

// The handled keys stop here, so the entry does not act on them as well: Delete removes the
// selected entry rather than a typed character, and Up and Down move the row selection rather than
// the focus. Everything else goes on to the entry as typing.
gboolean on_search_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    State& s = *state_of(data);
    switch (event->keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
            if (auto position = s.recent->selected_position()) {
                // The -1 ends the list of indices. The path belongs to this handler and is freed
                // right after the call.
                GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(*position), -1);
                activate_row(s.shared_from_this(), *s.recent, path);
                gtk_tree_path_free(path);
            }
            return GDK_EVENT_STOP;
        case GDK_KEY_Escape:
            close_window(s);
            return GDK_EVENT_STOP;
        case GDK_KEY_Up:
        case GDK_KEY_Down:
            move_selection(s, event->keyval == GDK_KEY_Up);
            return GDK_EVENT_STOP;
        case GDK_KEY_Delete:
        case GDK_KEY_KP_Delete:
            delete_selected(s.shared_from_this(), DeletePath::search_key);
            return GDK_EVENT_STOP;
        default:
            return GDK_EVENT_PROPAGATE;
    }
}

KeptView view_of(const State& s) {
    KeptView view;
    // Read from the entry rather than from s.query, which holds the lower-cased form.
    view.search = gtk_entry_get_text(s.search);
    view.show_all = s.show_all;
    if (const Selection chosen = selected_entry(s)) {
        view.selected = chosen.record->id;
        view.selected_pinned = chosen.list == s.pinned.get();
    }
    return view;
}

// "Show all" is set before the lists are first filled, so the rows are read once.
void restore_view(State& s, const KeptView& view) {
    // The order matters. Setting the text runs on_search_changed at once, which clears both
    // selections and picks the first recent match; the kept entry is selected afterwards so that
    // it has the last word. Handlers must be connected and lists filled before this.
    if (!view.search.empty()) gtk_entry_set_text(s.search, view.search.c_str());
    if (view.selected) (view.selected_pinned ? s.pinned : s.recent)->select_id(*view.selected);
}

// Reached when the window is asked to close, not when it is destroyed directly. The flag is
// cleared here and not just in on_destroy, because the hiding branch destroys nothing and the next
// call must still count the window as closed.
gboolean on_window_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    State& s = *state_of(data);
    open_flag = false;
    if (setting_is_true(s, "clipboard_remember_window_position")) {
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        (void)s.ctx.settings->set("clipboard_window.x", std::to_string(x));
        (void)s.ctx.settings->set("clipboard_window.y", std::to_string(y));
    }
    // Taken while the entry and the lists still exist; after the destroy that follows there is
    // nothing left to read.
    kept_view = view_of(s);
    // The edit dialog goes with the window: while one is open the window only hides, and goes
    // when the dialog does.
    if (s.edit_dialog && gtk_widget_get_visible(s.edit_dialog)) {
        LOG_DEBUG("Clipboard window hiding until its edit dialog closes");
        gtk_widget_hide(widget);
        // Stopping the event keeps GTK's default handler from destroying the window. The last
        // return lets that handler run, which leads to on_destroy.
        return GDK_EVENT_STOP;
    }
    LOG_DEBUG("Clipboard window closing");
    return GDK_EVENT_PROPAGATE;
}

// Also runs when the window is destroyed without a delete event, as after a settings change, so it
// repeats the clearing of the open flag. Each sender is dropped under its own mutex, because other
// threads may be about to send.
void on_destroy(GtkWidget* widget, gpointer data) {
    State& s = *state_of(data);
    LOG_INFO("Clipboard window destroyed");
    open_flag = false;
    {
        std::lock_guard lock(close_mutex);
        close_sender.reset();
    }
    {
        std::lock_guard lock(refresh_mutex);
        refresh_sender.reset();
    }
    // The State can outlive its window through the references timers hold, and its widget pointers
    // are then dead. Delayed code has to check this flag before it uses any of them.
    s.alive = false;
    if (persistent_window == widget) {
        persistent_window = nullptr;
        refocus = nullptr;
    }
}

// GObject calls this when the window lets go of its data. It drops the window's one reference; the
// State itself goes when the last holder does.
void release_state(gpointer data) { delete static_cast<StatePtr*>(data); }

// A min_height of 0 leaves the toolkit's own minimum, as for the recent list, which takes whatever
// space is left.
GtkWidget* scroller(GtkPolicyType horizontal, int min_height) {
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), horizontal, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
    if (min_height > 0) gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), min_height);
    return scrolled;
}

GtkWidget* action_button(State& s, const char* icon, const char* name, std::string_view tooltip_key) {
    GtkWidget* button = ui::icon_button_from_png(ui::resource(icon));
    ui::set_widget_name(button, name);
    ui::set_widget_tooltip(button, tr(s, tooltip_key));
    return button;
}

// The action is a template argument, so each button gets its own plain function and the data
// pointer stays free for the State.
template <void (*Action)(const StatePtr&)>
void on_action(GtkButton*, gpointer data) {
    Action(state_of(data)->shared_from_this());
}

// Gives delete_selected the one-argument form on_action needs, with the origin of the request
// fixed.
void delete_by_button(const StatePtr& s) { delete_selected(s, DeletePath::button); }

void on_close_clicked(GtkButton*, gpointer data) { close_window(*state_of(data)); }

// Creates the widgets and stores those used later in the State. It has to run before
// connect_handlers, which dereferences both lists and the search entry. Rows are filled in by
// build after the window is shown.
void lay_out(State& s) {
    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    for (auto setter : {gtk_widget_set_margin_start, gtk_widget_set_margin_end, gtk_widget_set_margin_top,
                        gtk_widget_set_margin_bottom})
        setter(root, 4);

    gtk_box_pack_start(GTK_BOX(root), ui::section_header(tr(s, "clipboard.section_pinned")), FALSE, FALSE, 1);
    s.pinned = std::make_unique<ClipboardList>("clipboard_pinned_list", s.ctx.localization);
    GtkWidget* pinned_scroll = scroller(GTK_POLICY_NEVER, 80);
    gtk_container_add(GTK_CONTAINER(pinned_scroll), s.pinned->widget());
    gtk_box_pack_start(GTK_BOX(root), pinned_scroll, FALSE, TRUE, 1);
    gtk_box_pack_start(GTK_BOX(root), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 1);

    GtkWidget* search_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* recent_header = ui::section_header(tr(s, "clipboard.section_recent"));
    gtk_widget_set_valign(recent_header, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(search_row), recent_header, FALSE, FALSE, 0);
    s.search = GTK_ENTRY(gtk_entry_new());
    ui::set_widget_name(GTK_WIDGET(s.search), "clipboard_search_entry");
    gtk_entry_set_placeholder_text(s.search, "🔍 Search...");
    gtk_widget_set_margin_end(GTK_WIDGET(s.search), 2);
    gtk_box_pack_start(GTK_BOX(search_row), GTK_WIDGET(s.search), TRUE, TRUE, 0);
    GtkWidget* show_all = gtk_check_button_new_with_label(tr(s, "clipboard.show_all").c_str());
    ui::set_widget_name(show_all, "clipboard_show_all");
    // Set before the "toggled" handler is connected further down. Otherwise restoring a ticked box
    // would start a read here, while the recent list does not exist yet.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(show_all), s.show_all);
    gtk_widget_set_valign(show_all, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_end(show_all, 2);
    gtk_box_pack_end(GTK_BOX(search_row), show_all, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root), search_row, FALSE, FALSE, 1);

    s.recent = std::make_unique<ClipboardList>("clipboard_recent_list", s.ctx.localization);
    GtkWidget* recent_scroll = scroller(GTK_POLICY_NEVER, 0);
    gtk_container_add(GTK_CONTAINER(recent_scroll), s.recent->widget());
    // The one section packed to expand: extra window height goes to the recent list, while the
    // pinned list and the preview keep theirs.
    gtk_box_pack_start(GTK_BOX(root), recent_scroll, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 1);

    gtk_box_pack_start(GTK_BOX(root), ui::section_header(tr(s, "clipboard.section_preview")), FALSE, FALSE, 1);
    GtkWidget* preview_scroll = scroller(GTK_POLICY_AUTOMATIC, 70);
    s.preview = GTK_TEXT_VIEW(ui::text_view("clipboard_preview", {.editable = false, .side_margin = 6, .end_margin = 6}));
    set_preview(s, tr(s, "clipboard.preview_placeholder"));
    gtk_container_add(GTK_CONTAINER(preview_scroll), GTK_WIDGET(s.preview));
    gtk_box_pack_start(GTK_BOX(root), preview_scroll, FALSE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 1);

    GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    s.smart_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
    ui::set_widget_name(s.smart_box, "clipboard_smart_box");
    gtk_widget_set_valign(s.smart_box, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(s.smart_box, 4);
    // Keeps the show_all call in build from revealing an empty strip. show_smart_actions lifts the
    // mark when there are buttons to show.
    gtk_widget_set_no_show_all(s.smart_box, TRUE);
    gtk_box_pack_start(GTK_BOX(bottom), s.smart_box, FALSE, FALSE, 0);
    GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(actions, GTK_ALIGN_CENTER);
    s.pin_button = action_button(s, "icons/pin.png", "clipboard_pin_button", "clipboard.action_pin");
    s.protect_button = action_button(s, "icons/protect.png", "clipboard_protect_button", "clipboard.action_protect");
    s.copy_button = action_button(s, "icons/copy.png", "clipboard_copy_button", "clipboard.action_copy");
    s.send_button = action_button(s, "icons/send.png", "clipboard_send_button", "clipboard.action_send_android");
    s.delete_button = action_button(s, "icons/delete.png", "clipboard_delete_button", "clipboard.action_delete");
    s.edit_button = action_button(s, "icons/edit.png", "clipboard_edit_button", "clipboard.action_edit");
    s.close_button = action_button(s, "icons/close.png", "clipboard_close_button", "clipboard.action_close");
    for (GtkWidget* b : {s.pin_button, s.protect_button, s.copy_button, s.send_button, s.delete_button, s.edit_button,
                         s.close_button})
        gtk_box_pack_start(GTK_BOX(actions), b, FALSE, FALSE, 0);
    // Without entry protection there is nothing to protect with.
    gtk_widget_set_no_show_all(s.protect_button, !s.protect_entries);
    gtk_box_pack_start(GTK_BOX(bottom), actions, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), bottom, FALSE, FALSE, 2);

    gtk_container_add(GTK_CONTAINER(s.window), root);

    // A bare pointer is enough for these handlers: the window's data holds a State reference, and
    // the child widgets go before that data is released.
    gpointer data = &s;
    g_signal_connect(show_all, "toggled", G_CALLBACK(on_show_all_toggled), data);
    g_signal_connect(s.pin_button, "clicked", G_CALLBACK(on_action<toggle_pin>), data);
    g_signal_connect(s.protect_button, "clicked", G_CALLBACK(on_action<toggle_protect>), data);
    g_signal_connect(s.copy_button, "clicked", G_CALLBACK(on_action<copy_selected>), data);
    g_signal_connect(s.send_button, "clicked", G_CALLBACK(on_action<send_selected>), data);
    g_signal_connect(s.delete_button, "clicked", G_CALLBACK(on_action<delete_by_button>), data);
    g_signal_connect(s.edit_button, "clicked", G_CALLBACK(on_action<edit_selected>), data);
    g_signal_connect(s.close_button, "clicked", G_CALLBACK(on_close_clicked), data);
}

void connect_handlers(State& s) {
    gpointer data = &s;
    gtk_widget_add_events(s.window, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(s.window, "button-press-event", G_CALLBACK(ui::window_ctrl_drag_press), nullptr);
    // The extra parentheses are needed: G_CALLBACK is a macro, and the comma between the template
    // arguments would otherwise split its argument in two.
    g_signal_connect(s.pinned->selection(), "changed",
                     G_CALLBACK((on_selection_changed<&State::pinned, &State::recent>)), data);
    g_signal_connect(s.recent->selection(), "changed",
                     G_CALLBACK((on_selection_changed<&State::recent, &State::pinned>)), data);
    g_signal_connect(s.pinned->widget(), "row-activated", G_CALLBACK(on_row_activated<&State::pinned>), data);
    g_signal_connect(s.recent->widget(), "row-activated", G_CALLBACK(on_row_activated<&State::recent>), data);
    g_signal_connect(s.recent->widget(), "button-press-event", G_CALLBACK(on_list_press<false>), data);
    g_signal_connect(s.pinned->widget(), "button-press-event", G_CALLBACK(on_list_press<true>), data);
    g_signal_connect(s.recent->widget(), "key-press-event", G_CALLBACK(on_list_key), data);
    g_signal_connect(s.search, "changed", G_CALLBACK(on_search_changed), data);
    g_signal_connect(s.search, "key-press-event", G_CALLBACK(on_search_key), data);
    g_signal_connect(s.window, "delete-event", G_CALLBACK(on_window_delete), data);
    g_signal_connect(s.window, "destroy", G_CALLBACK(on_destroy), data);
}

// A timer that takes the signals waiting in the channel each turn, as one: signals that came
// together (a burst of copies) cost one refresh. It ends with the window or when the channel
// has no sender left.
void poll_signals(const StatePtr& s, MpscReceiver<Signal> signals, std::function<void(State&)> on_signal) {
    // Shared so that copies of the callback read from one receiver.
    auto rx = std::make_shared<MpscReceiver<Signal>>(std::move(signals));
    ui::every(100, [s, rx, on_signal = std::move(on_signal)]() {
        if (!s->alive) return false;
        if (rx->try_recv()) {
            // Empties the channel before acting. Five copies between two turns leave five signals;
            // the first is taken above, four are dropped here, and the lists are read once.
            while (rx->try_recv()) {
            }
            on_signal(*s);
            // The signal may have ended the window, so the timer asks again instead of assuming it
            // goes on.
            return s->alive;
        }
        return !rx->is_closed();
    });
}

// Runs on a later turn and steps in only if nothing is selected by then, so a restored selection
// wins. The weak reference keeps this callback from prolonging the State's life.
void select_first_recent_later(const StatePtr& s) {
    std::weak_ptr<State> weak = s;
    ui::idle_once([weak] {
        auto st = weak.lock();
        if (st && st->alive && !st->recent->selected() && !st->pinned->selected()) st->recent->select(0);
    });
}

// The order of steps carries the rules: State and its settings first, then the window that owns
// it, the channels, layout, handlers, showing, filling, and last the restored view. lay_out reads
// show_all and protect_entries, so both must be settled before it.
void build(const ClipboardWindowContext& ctx) {
    open_flag = true;
    auto s = std::make_shared<State>();
    s->ctx = ctx;
    s->list_limit = ctx.list_limit;
    s->paste_on_activate = setting_is_true(*s, "clipboard_paste_on_double_click");
    if (auto settings = ctx.settings->load_user_settings()) {
        // The values are matched by position, so their order has to follow the fields of
        // SmartDetectFlags. If the settings cannot be loaded, the State keeps its defaults.
        s->smart_flags = SmartDetectFlags{settings->clipboard_smart_enabled,       settings->clipboard_smart_detect_urls,
                                          settings->clipboard_smart_detect_emails, settings->clipboard_smart_detect_phones,
                                          settings->clipboard_smart_detect_colors, settings->clipboard_smart_detect_codes,
                                          settings->clipboard_smart_detect_national_id,
                                          settings->clipboard_smart_detect_json};
        s->protect_entries = settings->clipboard_protect_entries;
    }
    // Asked before this window exists, since afterwards the active window could be this one.
    if (ctx.active_window) s->previous_active = ctx.active_window();
    // Takes the view out of the global, so a later build does not restore it a second time.
    const std::optional<KeptView> view = std::exchange(kept_view, std::nullopt);
    s->show_all = view && view->show_all;

    s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    ui::set_widget_name(s->window, "clipboard_window");
    gtk_window_set_title(GTK_WINDOW(s->window), tr(*s, "clipboard.window_title").c_str());
    gtk_window_set_default_size(GTK_WINDOW(s->window), 400, 480);
    gtk_window_set_decorated(GTK_WINDOW(s->window), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(s->window), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(s->window), GDK_WINDOW_TYPE_HINT_DIALOG);
    place(*s);
    // The window owns its state; timers and pending callbacks hold their own references.
    g_object_set_data_full(G_OBJECT(s->window), kStateKey, new StatePtr(s), release_state);

    // Each window gets fresh channels. The receivers go to this window's timers, and the senders
    // replace the ones the previous window's on_destroy dropped.
    auto [close_tx, close_rx] = mpsc_channel<Signal>(std::nullopt);
    auto [refresh_tx, refresh_rx] = mpsc_channel<Signal>(std::nullopt);
    {
        std::lock_guard lock(close_mutex);
        close_sender = std::move(close_tx);
    }
    {
        std::lock_guard lock(refresh_mutex);
        refresh_sender = std::move(refresh_tx);
    }

    lay_out(*s);
    connect_handlers(*s);

    // The close request arrives as a signal and is acted on in a timer turn of the main loop, so
    // the sender itself touches no widget.
    poll_signals(s, std::move(close_rx), [](State& st) {
        LOG_INFO("Received close signal via toggle");
        close_window(st);
    });
    GtkWidget* window = s->window;
    ui::follow_theme(window, *ctx.themes, [window](bool dark) { apply_clipboard_theme_css(window, dark); });
    // A hidden window only notes the change: reading and laying out its lists on every copy
    // would cost the loop that time for a window nobody sees. It reads them when it shows.
    poll_signals(s, std::move(refresh_rx), [](State& st) {
        // Reads the database rather than the cache. For a hidden window, the stale mark makes
        // clipboard_window_open do this reading before it shows the window again.
        if (gtk_widget_get_visible(st.window)) refresh(st, false);
        else st.stale = true;
    });

    gtk_widget_show_all(s->window);
    // Filled once shown: GTK 3 lays a new window out once while realizing it, and there gives
    // the scroll bar of a small list already too long for it less than its minimum height.
    // Nothing is drawn before the loop's next turn, so the lists show filled all the same.
    fill_pinned(*s, "Failed to load pinned items");
    fill_recent(
        *s, true, [](const Error& e) { LOG_ERROR("Failed to load clipboard history: {}", e.message()); }, true);
    // Needs the filled lists, as the kept entry is looked up by id among their rows.
    if (view) restore_view(*s, *view);
    ui::focus_widget_later(GTK_WIDGET(s->search));
    select_first_recent_later(s);

    persistent_window = s->window;
    GtkWidget* search = GTK_WIDGET(s->search);
    refocus = [search] { ui::focus_widget_later(search); };
    LOG_INFO("Clipboard window opened (V2 - compact)");
}

// Analytics is optional, and a counter that cannot be written does not hold up the window.
void count_opening(const ClipboardWindowContext& ctx) {
    if (!ctx.analytics) return;
    (void)ctx.analytics->add_to_counter("window_clipboard_history_opened", 1);
    (void)ctx.analytics->add_to_counter("clipboard_reads", 1);
}

}  // namespace

std::string tr(const State& s, std::string_view key) { return s.ctx.localization->t(key); }

// Asks GTK to close rather than destroying the window, so that on_window_delete runs; a direct
// destroy would lose the position and the kept view and ignore an open edit dialog.
void close_window(State& s) { gtk_window_close(GTK_WINDOW(s.window)); }

// The recent list is asked first; the selection handlers keep the two from both having a row for
// long. The record belongs to its list, so take what is needed from it before the list is filled
// again. An empty result tests as false.
Selection selected_entry(const State& s) {
    if (const ClipboardRowData* record = s.recent->selected()) return {s.recent.get(), record};
    if (const ClipboardRowData* record = s.pinned->selected()) return {s.pinned.get(), record};
    return {};
}

void show_preview(State& s, const ClipboardRowData& record) {
    std::string text;
    if (record.is_protected) {
        text = mask_protected_text(record.text);
    } else if (record.text.size() <= kPreviewBytes) {
        text = valid_utf8(record.text);
    } else {
        // Cut after the last whole line when there is one near the end, else before a character,
        // not inside one (a broken text may have no boundary near).
        size_t cut = kPreviewBytes;
        // Looks back from byte 16383 and accepts a line end in the last eighth of the limit, from
        // byte 14335 on. A line end at 15000 cuts there; one at 9000 would waste too much, so the
        // text is cut at a character instead.
        const size_t line_end = record.text.rfind('\n', kPreviewBytes - 1);
        if (line_end != std::string::npos && line_end + 1 >= kPreviewBytes - kPreviewBytes / 8) {
            cut = line_end;  // the note follows the line, one blank line under it
        } else {
            // Bytes of the form 10xxxxxx continue a UTF-8 character, and a character has at most
            // three of them. If a four-byte character starts at 16382, byte 16384 is inside it and
            // the cut steps back twice, to 16382.
            for (int back = 0; back < 3 && (static_cast<unsigned char>(record.text[cut]) & 0xC0) == 0x80; ++back)
                --cut;
        }
        // Cutting a view first means that just the shown part is copied and repaired, not the
        // whole entry.
        text = valid_utf8(std::string_view(record.text).substr(0, cut));
        // Both sizes count stored bytes, before any repair. A cut at 16384 reads as about 16.4 kB,
        // since g_format_size counts in thousands.
        text += "\n\n" + s.ctx.localization->t_args("clipboard.preview_cut",
                                                     {format_size(cut), format_size(record.text.size())});
    }
    set_preview(s, text);
    // on_selection_changed compares with this id to skip showing the same entry twice.
    s.previewed = record.id;
}

// The returned list is separate from the container's own, so children can be destroyed while
// walking it, and it has to be freed here. Destroying a button also frees the click data attached
// to it.
void hide_smart_actions(State& s) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(s.smart_box));
    for (GList* it = children; it; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
    g_list_free(children);
    gtk_widget_set_no_show_all(s.smart_box, TRUE);
    gtk_widget_hide(s.smart_box);
}

void show_smart_actions(State& s, const std::string& text) {
    hide_smart_actions(s);
    const ClipboardAnalysis analysis = ClipboardAnalyzer::analyze(text, s.smart_flags);
    // True for an empty list too, so text without any action leaves the strip hidden.
    const bool only_copy = std::all_of(analysis.actions.begin(), analysis.actions.end(),
                                       [](const SmartAction& a) { return a.kind == ActionKind::Copy; });
    if (analysis.kind == ContentKind::Plain || only_copy) return;
    // Indexed by the numeric value of ContentKind, so the order must follow that enum, and a new
    // kind needs an entry here.
    static constexpr const char* kPictograms[] = {"🌐", "✉️", "📞", "🎨", "💻", "🪪", "{}", ""};
    const char* pictogram = kPictograms[static_cast<size_t>(analysis.kind)];
    auto sheet = css_text("css/smart_button.css");
    for (const SmartAction& action : analysis.actions) {
        if (action.kind == ActionKind::Copy) continue;
        GtkWidget* button = gtk_button_new();
        gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
        ui::set_widget_name(button, "smart_action_btn");
        ui::set_widget_tooltip(button, action.label);
        GtkWidget* label = gtk_label_new(nullptr);
        // The pictograms contain no markup characters, so they go in unescaped; one with & or <
        // would have to be escaped.
        gtk_label_set_markup(GTK_LABEL(label), (std::string("<span size='large'>") + pictogram + "</span>").c_str());
        gtk_container_add(GTK_CONTAINER(button), label);
        ui::add_widget_css(button, sheet);
        // The text is a copy because the row it came from can be replaced while the button stands.
        // The weak reference keeps a button from holding the State alive.
        struct Click {
            std::weak_ptr<State> state;
            ActionKind kind;
            std::string text;
        };
        auto* click = new Click{s.weak_from_this(), action.kind, text};
        // The click data is freed by the closure's destroy notifier, when the button goes, not
        // after a click, so the button can be used repeatedly. The plus sign turns the lambda into
        // the plain function pointer that G_CALLBACK can cast.
        g_signal_connect_data(
            button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                auto* c = static_cast<Click*>(data);
                if (auto st = c->state.lock()) smart_action_clicked(st, c->kind, c->text);
            }),
            click, [](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags(0));
        gtk_box_pack_start(GTK_BOX(s.smart_box), button, FALSE, FALSE, 0);
    }
    // The mark has to be lifted first: show_all skips a widget that carries it, children included.
    gtk_widget_set_no_show_all(s.smart_box, FALSE);
    gtk_widget_show_all(s.smart_box);
}

void refresh(State& s, bool with_cache) {
    LOG_INFO("Refreshing clipboard lists...");
    // The selected entry and the row at the top of the view stay where the user left them,
    // found again by id in the new rows.
    const Selection before = selected_entry(s);
    const bool had_selection = static_cast<bool>(before);
    // The id is copied now because the record belongs to a list that is about to be filled again.
    const int64_t selected = had_selection ? before.record->id : 0;
    const std::optional<int64_t> top = s.recent->top_id();
    fill_pinned(s, "Failed to reload pinned items");
    fill_recent(
        s, with_cache, [](const Error& e) { LOG_ERROR("Failed to reload recent items: {}", e.message()); }, false);
    s.stale = false;
    s.previewed.reset();  // the entry may have changed; the preview shows it anew
    // An entry pinned or unpinned since the last read has changed lists, so its id is looked for
    // in both. This has to follow the reset above, or on_selection_changed would take the entry as
    // already previewed and skip it.
    if (had_selection && !s.recent->select_id(selected)) s.pinned->select_id(selected);
    // Comes after the selection, which may scroll as well, so the remembered top row decides the
    // final position.
    if (top) s.recent->scroll_to_top(*top);
    LOG_INFO("Lists refreshed successfully");
}

}  // namespace clipboard_window

using namespace clipboard_window;

// Must be called on the main thread, as it can create, show and destroy widgets. A call ends in
// one of four ways: dropped by the debounce, turned into a close signal, answered by re-showing a
// hidden window, or by a new build.
void clipboard_window_open(const ClipboardWindowContext& context) {
    {
        std::lock_guard lock(last_open_mutex);
        const auto now = ui::monotonic_now();
        if (last_open && now - *last_open < kDebounce) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_open).count();
            LOG_WARN("Debounce: ignoring call ({}ms since last)", ms);
            return;
        }
        last_open = now;
    }
    count_opening(context);
    if (open_flag) {
        LOG_INFO("Window already open - sending close signal");
        // The window closes at a later turn of its polling timer, not before this returns. If it
        // was destroyed in the meantime there is no sender, and nothing is sent.
        std::lock_guard lock(close_mutex);
        if (close_sender) (void)close_sender->try_send(Signal{});
        return;
    }
    if (CLIPBOARD_WINDOW_INVALIDATED.exchange(false)) {
        // Built anew from the saved settings, with nothing of the old view.
        LOG_INFO("Clipboard window invalidated by settings change — rebuilding");
        kept_view.reset();
        // The global is emptied before the destroy, so on_destroy finds another value there and
        // leaves refocus to be cleared below. The old window has to go before build runs, because
        // its on_destroy drops the senders and would otherwise drop the new ones.
        if (GtkWidget* old = std::exchange(persistent_window, nullptr)) gtk_widget_destroy(old);
        refocus = nullptr;
    } else if (persistent_window) {
        // Kept hidden by its edit dialog: shown again as it was.
        auto* held = static_cast<StatePtr*>(g_object_get_data(G_OBJECT(persistent_window), kStateKey));
        // This path goes on with the context the window was built with, not with the one passed in
        // this call.
        State& s = **held;
        open_flag = true;
        // The hidden window still holds its view in its widgets; the copy made on hiding would be
        // out of date for a later build.
        kept_view.reset();
        if (s.ctx.active_window) s.previous_active = s.ctx.active_window();
        place(s);
        // Changes that came while it was hidden, or an empty cache (whose lists came from
        // the database): read the lists before the window shows them.
        if (s.stale || (s.ctx.cache && s.ctx.cache->is_empty())) refresh(s, false);
        // Only the window: rows the search hides stay hidden, the smart strip as it was.
        gtk_widget_show(s.window);
        gtk_window_present(GTK_WINDOW(s.window));
        if (refocus) refocus();
        LOG_INFO("Clipboard window re-shown");
        return;
    }
    build(context);
}

// Touches just the channel, no widget, so it can be called from other threads. Without a window
// the call does nothing, and the next build reads the lists anyway.
void clipboard_window_notify() {
    std::lock_guard lock(refresh_mutex);
    if (refresh_sender) (void)refresh_sender->try_send(Signal{});
}

// False while the window is hidden behind its edit dialog, whereas clipboard_window_widget still
// returns the window then.
bool clipboard_window_is_open() { return open_flag; }

GtkWidget* clipboard_window_widget() { return persistent_window; }

// Falls back to the item's preview when it carries no full text.
std::string clipboard_row_text(const ClipboardItem& item) {
    return row_line(item.text_content ? *item.text_content : item.preview, item.is_protected);
}

// Places the edit dialog beside the window: left if it fits, else right, else centred above or
// below. A 400-wide window at x 500 gives 500 - 420 - 8 = 72. At x 100 the left gives -328, so on
// a 1920-wide screen it goes right, to 508. On an 800-wide screen the right needs 928, so x
// becomes 100 - 10 = 90.
std::pair<int, int> edit_dialog_position(int wx, int wy, int ww, int wh, int sw, int sh) {
    constexpr int kWidth = 420;
    constexpr int kHeight = 380;
    constexpr int kGap = 8;
    int x = wx - kWidth - kGap;
    int y = wy;
    if (x < 0) {
        if (wx + ww + kWidth + kGap <= sw) {
            x = wx + ww + kGap;
        } else {
            x = wx + (ww - kWidth) / 2;
            // Above needs 388 free: a window at y 400 puts the dialog at 12, while one at y 50
            // with height 480 puts it below, at 538.
            y = wy - kHeight - kGap >= 0 ? wy - kHeight - kGap : wy + wh + kGap;
        }
    }
    // Pulls the dialog back onto the screen: y 538 on a screen 600 high becomes 220, overlapping
    // the window. The upper bound is applied last, so it wins when the screen is smaller than the
    // dialog.
    x = std::min(std::max(x, 0), sw - kWidth);
    y = std::min(std::max(y, 0), sh - kHeight);
    return {x, y};
}

}  // namespace moxu
