#include "clipboard/ui/clipboard_window.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

#include "clipboard/ui/clipboard_window_state.h"
#include "core/log.h"
#include "ui/history_time.h"
#include "ui/main_loop.h"
#include "ui/theme_css.h"
#include "ui/widgets.h"

namespace moxu {

std::atomic<bool> CLIPBOARD_WINDOW_INVALIDATED{false};

namespace clipboard_window {
namespace {

using namespace std::chrono_literals;

constexpr auto kDebounce = 400ms;
constexpr size_t kRowChars = 80;
constexpr size_t kCutChars = 77;
constexpr const char* kStateKey = "clipboard_window_state";

// Process-wide registry.
std::atomic<bool> open_flag{false};
std::mutex last_open_mutex;
std::optional<std::chrono::steady_clock::time_point> last_open;
std::mutex close_mutex;
std::optional<MpscSender<Signal>> close_sender;
std::mutex refresh_mutex;
std::optional<MpscSender<Signal>> refresh_sender;

// Main thread only.
GtkWidget* persistent_window = nullptr;
std::function<void()> refocus;

std::string_view css_text(std::string_view name) {
    auto bytes = ui::resource(name);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void apply_clipboard_theme_css(GtkWidget* window, bool dark) {
    ui::apply_theme_css(window, dark, css_text("css/clipboard_window.css"));
}

State* state_of(gpointer data) { return static_cast<State*>(data); }

bool setting_is_true(const State& s, std::string_view key) {
    auto value = s.ctx.settings->get(key);
    return value && *value && **value == "true";
}

std::optional<int32_t> setting_int32(const State& s, std::string_view key) {
    auto value = s.ctx.settings->get(key);
    if (!value || !*value) return std::nullopt;
    const std::string& text = **value;
    int32_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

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

std::string lower(std::string_view text) {
    gchar* down = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(down);
    g_free(down);
    return out;
}

// The first `n` code points of valid UTF-8.
std::string first_chars(std::string_view text, size_t n) {
    const char* start = text.data();
    const char* end = g_utf8_offset_to_pointer(start, static_cast<glong>(n));
    return std::string(start, static_cast<size_t>(end - start));
}

std::string valid_utf8(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

void clear_list(GtkListBox* list) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(list));
    for (GList* it = children; it; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
    g_list_free(children);
}

// Runs `fill` with the list taken out of its window, and hidden. Each row a list in a window
// takes or loses makes GTK restyle the rows already there, so thousands of rows took time in
// the square of their number; out of the window the rows come and go in linear time and take
// their styles once, when the list returns. Hidden, the list also skips looking back from each
// new row to the last one shown, a long walk when a search hides most rows.
template <typename Fill>
void fill_detached(GtkListBox* list, Fill&& fill) {
    GtkWidget* widget = GTK_WIDGET(list);
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (!parent) {
        fill();
        return;
    }
    const bool visible = gtk_widget_get_visible(widget);
    g_object_ref(widget);
    gtk_container_remove(GTK_CONTAINER(parent), widget);
    gtk_widget_hide(widget);
    fill();
    gtk_container_add(GTK_CONTAINER(parent), widget);
    if (visible) gtk_widget_show(widget);
    g_object_unref(widget);
}

void add_placeholder(GtkListBox* list, const std::string& text, int margin, const char* name) {
    GtkWidget* label = gtk_label_new(text.c_str());
    ui::set_widget_name(label, name);
    gtk_widget_set_margin_top(label, margin);
    gtk_widget_set_margin_bottom(label, margin);
    gtk_list_box_insert(list, label, -1);
}

GtkWidget* build_row(const ClipboardItem& item, const LocalizationManager& loc) {
    GtkWidget* row = gtk_list_box_row_new();
    ui::set_widget_name(row, "clipboard_row");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_margin_start(box, 2);
    gtk_widget_set_margin_end(box, 2);
    gtk_widget_set_margin_top(box, 1);
    gtk_widget_set_margin_bottom(box, 1);

    const char* icon = item.source == "Windows" ? "🖥️" : item.source == "Android" ? "📱" : item.source == "OCR" ? "🔍" : "📋";
    GtkWidget* source = gtk_label_new(nullptr);
    ui::set_widget_name(source, "clipboard_row_source");
    gtk_label_set_markup(GTK_LABEL(source), (std::string("<span size='large'>") + icon + "</span>").c_str());
    gtk_widget_set_valign(source, GTK_ALIGN_START);
    gtk_widget_set_margin_end(source, 6);
    gtk_box_pack_start(GTK_BOX(box), source, FALSE, FALSE, 0);

    GtkWidget* text = gtk_label_new(nullptr);
    ui::set_widget_name(text, "clipboard_row_text");
    gtk_label_set_markup(GTK_LABEL(text),
                         ("<span size='small'>" + ui::markup_escape(clipboard_row_text(item)) + "</span>").c_str());
    // Straight in the row's box, at its top: every widget a row has adds to the time a long list
    // takes to show.
    gtk_widget_set_halign(text, GTK_ALIGN_START);
    gtk_widget_set_valign(text, GTK_ALIGN_START);
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_label_set_ellipsize(GTK_LABEL(text), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(text), static_cast<int>(kRowChars));
    gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);

    GtkWidget* time = gtk_label_new(nullptr);
    ui::set_widget_name(time, "clipboard_row_time");
    const std::string when = ui::history_time_label(item.created_at, ui::unix_seconds_now(),
                                                    loc.t("clipboard.time_today"), loc.t("clipboard.time_yesterday"));
    gtk_label_set_markup(GTK_LABEL(time), ("<span size='x-small' color='#666' weight='600'>" + when + "</span>").c_str());
    gtk_widget_set_halign(time, GTK_ALIGN_END);
    gtk_widget_set_valign(time, GTK_ALIGN_START);
    gtk_widget_set_margin_start(time, 6);
    gtk_box_pack_end(GTK_BOX(box), time, FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(row), box);
    return row;
}

void add_rows(GtkListBox* list, std::vector<ClipboardRowData>& records, const std::vector<ClipboardRow>& rows,
              const LocalizationManager& loc, std::optional<bool> pinned) {
    for (const auto& [id, item] : rows) {
        // Shown before it joins the list: a list on the screen walks all its rows for every row
        // that changes visibility in it.
        GtkWidget* row = build_row(item, loc);
        gtk_widget_show_all(row);
        // The record first: inserting runs the search's filter on the row, which looks it up.
        records.push_back({item.text_content.value_or(""), id, pinned.value_or(item.pinned), item.is_protected, {}});
        gtk_list_box_insert(list, row, -1);
    }
}

void fill_pinned(State& s, const char* error_text) {
    auto pinned = s.ctx.clipboard->list_pinned();
    if (!pinned) {
        LOG_ERROR("{}: {}", error_text, pinned.error().message());
        return;
    }
    if (pinned->empty()) add_placeholder(s.pinned_list, tr(s, "clipboard.empty_pinned"), 4, "clipboard_placeholder");
    else add_rows(s.pinned_list, s.pinned_rows, *pinned, *s.ctx.localization, true);
    gtk_list_box_unselect_all(s.pinned_list);
}

std::vector<ClipboardRow> cached_rows(const State& s) {
    auto rows = s.ctx.cache->items(s.list_limit);
    return {rows.begin(), rows.end()};
}

// The recent list's source (the table of triggers): show-all reads every unpinned row;
// otherwise the cache when asked and it serves entries, else the database with the limit.
Result<std::vector<ClipboardRow>> recent_source(const State& s, bool use_cache) {
    if (s.show_all) return s.ctx.clipboard->list_unpinned();
    if (use_cache && s.ctx.cache && !s.ctx.cache->is_empty()) {
        auto rows = cached_rows(s);
        LOG_DEBUG("ClipboardCache: serving {} items from cache", s.ctx.cache->len());
        if (!rows.empty()) return rows;
    }
    return s.ctx.clipboard->list_recent_unpinned(s.list_limit);
}

void fill_recent_at_build(State& s) {
    auto recent = recent_source(s, true);
    if (!recent) {
        LOG_ERROR("Failed to load clipboard history: {}", recent.error().message());
        add_placeholder(s.recent_list, tr(s, "clipboard.error_prefix") + ": " + recent.error().message(), 0,
                        "clipboard_error_row");
    } else if (recent->empty()) {
        add_placeholder(s.recent_list, tr(s, "clipboard.empty_history"), 10, "clipboard_placeholder");
    } else {
        add_rows(s.recent_list, s.recent_rows, *recent, *s.ctx.localization, std::nullopt);
    }
    gtk_list_box_unselect_all(s.recent_list);
}

void on_show_all_toggled(GtkToggleButton* button, gpointer data) {
    State& s = *state_of(data);
    s.show_all = gtk_toggle_button_get_active(button);
    fill_detached(s.recent_list, [&s] {
        clear_list(s.recent_list);
        s.recent_rows.clear();
        auto recent = recent_source(s, true);
        if (!recent) {
            LOG_ERROR("Failed to reload items (show_all={}): {}", s.show_all, recent.error().message());
        } else if (recent->empty()) {
            add_placeholder(s.recent_list, tr(s, "clipboard.empty_history"), 10, "clipboard_placeholder");
        } else {
            add_rows(s.recent_list, s.recent_rows, *recent, *s.ctx.localization, std::nullopt);
        }
    });
    gtk_widget_show_all(GTK_WIDGET(s.recent_list));
}

void set_preview(State& s, const std::string& text) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(s.preview);
    gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<int>(text.size()));
}

void on_row_selected(GtkListBox* list, GtkListBoxRow* row, gpointer data) {
    State& s = *state_of(data);
    const ClipboardRowData* record = record_of(s, list, row);
    if (!record) return;
    set_preview(s, valid_utf8(record->is_protected ? mask_protected_text(record->text) : record->text));
    show_smart_actions(s, record->text);
}

gboolean on_recent_press(GtkWidget*, GdkEventButton*, gpointer data) {
    State& s = *state_of(data);
    gtk_list_box_unselect_all(s.pinned_list);
    ui::set_widget_tooltip(s.pin_button, tr(s, "clipboard.action_pin"));
    gtk_widget_set_sensitive(s.delete_button, TRUE);
    return GDK_EVENT_PROPAGATE;
}

gboolean on_pinned_press(GtkWidget*, GdkEventButton*, gpointer data) {
    State& s = *state_of(data);
    gtk_list_box_unselect_all(s.recent_list);
    ui::set_widget_tooltip(s.pin_button, tr(s, "clipboard.action_unpin"));
    gtk_widget_set_sensitive(s.delete_button, FALSE);
    return GDK_EVENT_PROPAGATE;
}

void on_row_activated(GtkListBox* list, GtkListBoxRow* row, gpointer data) {
    activate_row(state_of(data)->shared_from_this(), list, row);
}

gboolean on_list_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_Delete && event->keyval != GDK_KEY_KP_Delete) return GDK_EVENT_PROPAGATE;
    delete_selected(state_of(data)->shared_from_this(), DeletePath::list_key);
    return GDK_EVENT_STOP;
}

bool matches(const ClipboardRowData& record, const std::string& query) {
    if (query.empty()) return true;
    if (!record.lower) record.lower = lower(record.text);
    return record.lower->find(query) != std::string::npos;
}

// The search as the lists' filter: GtkListBox then applies it to every row in one pass (rows
// shown or hidden one at a time each make the list walk all its rows).
gboolean row_matches(GtkListBoxRow* row, gpointer data) {
    const State& s = *state_of(data);
    if (s.query.empty()) return TRUE;
    GtkListBox* list = GTK_LIST_BOX(gtk_widget_get_parent(GTK_WIDGET(row)));
    const ClipboardRowData* record = record_of(s, list, row);
    return record && matches(*record, s.query);
}

// Applies a changed search to a list. A list on the screen then looks back from each of its
// rows to the nearest row still shown (GtkListBox's header pass): with most rows filtered out
// that is a walk the square of the rows long, about a second a key at 10,000 rows and one
// match. A hidden list skips the pass (and these lists skip it when shown again), but hiding
// and showing takes every shown row off the screen and puts it back, about a hundred steps of
// the walk each: the cheaper way is taken. The walk is counted, not guessed.
void refilter(State& s, GtkListBox* list, const std::vector<ClipboardRowData>& records, const std::string& before) {
    constexpr uint64_t kWalkStepsPerRemappedRow = 100;
    uint64_t walk = 0;
    uint64_t remapped = 0;
    int64_t last_shown = -1;
    for (size_t i = 0; i < records.size(); ++i) {
        walk += static_cast<uint64_t>(static_cast<int64_t>(i) - last_shown);
        const bool shown = matches(records[i], s.query);
        if (shown) last_shown = static_cast<int64_t>(i);
        remapped += (shown ? 1 : 0) + (matches(records[i], before) ? 1 : 0);
    }
    GtkWidget* widget = GTK_WIDGET(list);
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(s.window));
    // Hiding a list drops the keyboard focus of a row in it.
    const bool hide = walk > kWalkStepsPerRemappedRow * (remapped + 1) && gtk_widget_get_visible(widget) &&
                      !(focus && gtk_widget_is_ancestor(focus, widget));
    if (hide) gtk_widget_hide(widget);
    gtk_list_box_invalidate_filter(list);
    if (hide) gtk_widget_show(widget);
}

void on_search_changed(GtkEditable*, gpointer data) {
    State& s = *state_of(data);
    const std::string before = std::move(s.query);
    s.query = lower(gtk_entry_get_text(s.search));
    refilter(s, s.recent_list, s.recent_rows, before);
    refilter(s, s.pinned_list, s.pinned_rows, before);
    auto visible = visible_rows(s.recent_list);
    GtkListBoxRow* first = visible.empty() ? nullptr : visible.front();
    // A row selected anew restyles every row after it, a long wait in a long list: while typing
    // keeps the first row first, it keeps its selection and is only scrolled to, as selecting
    // it would.
    if (first && first == ui::list_box_selected_row(s.recent_list) && !ui::list_box_selected_row(s.pinned_list)) {
        if (GtkAdjustment* adjustment = gtk_list_box_get_adjustment(s.recent_list)) {
            GtkAllocation at;
            gtk_widget_get_allocation(GTK_WIDGET(first), &at);
            gtk_adjustment_clamp_page(adjustment, at.y, at.y + at.height);
        }
        return;
    }
    gtk_list_box_unselect_all(s.recent_list);
    gtk_list_box_unselect_all(s.pinned_list);
    if (first) gtk_list_box_select_row(s.recent_list, first);
}

void move_selection(State& s, bool up) {
    auto visible = visible_rows(s.recent_list);
    if (visible.empty()) return;
    GtkListBoxRow* selected = ui::list_box_selected_row(s.recent_list);
    auto at = std::find(visible.begin(), visible.end(), selected);
    GtkListBoxRow* next;
    if (at == visible.end()) next = up ? visible.back() : visible.front();
    else if (up) next = at == visible.begin() ? visible.back() : *(at - 1);
    else next = (at + 1 == visible.end()) ? visible.front() : *(at + 1);
    gtk_list_box_select_row(s.recent_list, next);
    gtk_widget_grab_focus(GTK_WIDGET(next));
    ui::focus_widget_later(GTK_WIDGET(s.search));
}

gboolean on_search_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    State& s = *state_of(data);
    switch (event->keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
            if (GtkListBoxRow* row = ui::list_box_selected_row(s.recent_list))
                activate_row(s.shared_from_this(), s.recent_list, row);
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

gboolean on_window_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    State& s = *state_of(data);
    LOG_INFO("Clipboard window hiding (persistent)");
    open_flag = false;
    if (setting_is_true(s, "clipboard_remember_window_position")) {
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        (void)s.ctx.settings->set("clipboard_window.x", std::to_string(x));
        (void)s.ctx.settings->set("clipboard_window.y", std::to_string(y));
    }
    gtk_widget_hide(widget);
    return GDK_EVENT_STOP;
}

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
    s.alive = false;
    if (persistent_window == widget) {
        persistent_window = nullptr;
        refocus = nullptr;
    }
}

void release_state(gpointer data) { delete static_cast<StatePtr*>(data); }

GtkWidget* scroller(GtkPolicyType horizontal, int min_height) {
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), horizontal, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
    if (min_height > 0) gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), min_height);
    return scrolled;
}

// A list box that skips GtkListBox's header pass when shown: these lists have no header
// function, so the pass, a walk back from each row to the previous one shown, finds nothing to
// do (and walks the square of the rows when a search hides most of them).
GType list_type() {
    static const GType type = [] {
        GTypeQuery query;
        g_type_query(GTK_TYPE_LIST_BOX, &query);
        return g_type_register_static_simple(
            GTK_TYPE_LIST_BOX, "MoxuClipboardListBox", query.class_size,
            [](gpointer klass, gpointer) {
                auto* container = GTK_WIDGET_CLASS(g_type_class_peek_parent(g_type_class_peek_parent(klass)));
                GTK_WIDGET_CLASS(klass)->show = container->show;
            },
            query.instance_size, nullptr, GTypeFlags(0));
    }();
    return type;
}

GtkListBox* new_list(const char* name) {
    GtkWidget* list = GTK_WIDGET(g_object_new(list_type(), nullptr));
    ui::set_widget_name(list, name);
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_SINGLE);
    gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(list), FALSE);
    return GTK_LIST_BOX(list);
}

GtkWidget* action_button(State& s, const char* icon, const char* name, std::string_view tooltip_key) {
    GtkWidget* button = ui::icon_button_from_png(ui::resource(icon));
    ui::set_widget_name(button, name);
    ui::set_widget_tooltip(button, tr(s, tooltip_key));
    return button;
}

template <void (*Action)(const StatePtr&)>
void on_action(GtkButton*, gpointer data) {
    Action(state_of(data)->shared_from_this());
}

void delete_by_button(const StatePtr& s) { delete_selected(s, DeletePath::button); }

void on_close_clicked(GtkButton*, gpointer data) { close_window(*state_of(data)); }

void lay_out(State& s) {
    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    for (auto setter : {gtk_widget_set_margin_start, gtk_widget_set_margin_end, gtk_widget_set_margin_top,
                        gtk_widget_set_margin_bottom})
        setter(root, 4);

    gtk_box_pack_start(GTK_BOX(root), ui::section_header(tr(s, "clipboard.section_pinned")), FALSE, FALSE, 1);
    s.pinned_list = new_list("clipboard_pinned_list");
    GtkWidget* pinned_scroll = scroller(GTK_POLICY_NEVER, 80);
    gtk_container_add(GTK_CONTAINER(pinned_scroll), GTK_WIDGET(s.pinned_list));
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
    gtk_widget_set_valign(show_all, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_end(show_all, 2);
    gtk_box_pack_end(GTK_BOX(search_row), show_all, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root), search_row, FALSE, FALSE, 1);

    s.recent_list = new_list("clipboard_recent_list");
    GtkWidget* recent_scroll = scroller(GTK_POLICY_NEVER, 0);
    gtk_container_add(GTK_CONTAINER(recent_scroll), GTK_WIDGET(s.recent_list));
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
    gtk_box_pack_start(GTK_BOX(bottom), actions, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), bottom, FALSE, FALSE, 2);

    gtk_container_add(GTK_CONTAINER(s.window), root);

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
    for (GtkListBox* list : {s.pinned_list, s.recent_list}) {
        gtk_list_box_set_filter_func(list, row_matches, data, nullptr);
        g_signal_connect(list, "row-selected", G_CALLBACK(on_row_selected), data);
        g_signal_connect(list, "row-activated", G_CALLBACK(on_row_activated), data);
    }
    g_signal_connect(s.recent_list, "button-press-event", G_CALLBACK(on_recent_press), data);
    g_signal_connect(s.pinned_list, "button-press-event", G_CALLBACK(on_pinned_press), data);
    g_signal_connect(s.recent_list, "key-press-event", G_CALLBACK(on_list_key), data);
    g_signal_connect(s.search, "changed", G_CALLBACK(on_search_changed), data);
    g_signal_connect(s.search, "key-press-event", G_CALLBACK(on_search_key), data);
    g_signal_connect(s.window, "delete-event", G_CALLBACK(on_window_delete), data);
    g_signal_connect(s.window, "destroy", G_CALLBACK(on_destroy), data);
}

// A timer that takes one signal per turn from the channel; it ends with the window or when
// the channel has no sender left.
void poll_signals(const StatePtr& s, MpscReceiver<Signal> signals, std::function<void(State&)> on_signal) {
    auto rx = std::make_shared<MpscReceiver<Signal>>(std::move(signals));
    ui::every(100, [s, rx, on_signal = std::move(on_signal)]() {
        if (!s->alive) return false;
        if (rx->try_recv()) {
            on_signal(*s);
            return s->alive;
        }
        return !rx->is_closed();
    });
}

void build(const ClipboardWindowContext& ctx) {
    open_flag = true;
    auto s = std::make_shared<State>();
    s->ctx = ctx;
    s->list_limit = ctx.list_limit;
    s->paste_on_activate = setting_is_true(*s, "clipboard_paste_on_double_click");
    if (auto settings = ctx.settings->load_user_settings()) {
        s->smart_flags = SmartDetectFlags{settings->clipboard_smart_enabled,       settings->clipboard_smart_detect_urls,
                                          settings->clipboard_smart_detect_emails, settings->clipboard_smart_detect_phones,
                                          settings->clipboard_smart_detect_colors, settings->clipboard_smart_detect_codes,
                                          settings->clipboard_smart_detect_national_id,
                                          settings->clipboard_smart_detect_json};
    }
    if (ctx.active_window) s->previous_active = ctx.active_window();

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
    fill_pinned(*s, "Failed to load pinned items");
    fill_recent_at_build(*s);
    connect_handlers(*s);

    poll_signals(s, std::move(close_rx), [](State& st) {
        LOG_INFO("Received close signal via toggle");
        close_window(st);
    });
    GtkWidget* window = s->window;
    ui::follow_theme(window, *ctx.themes, [window](bool dark) { apply_clipboard_theme_css(window, dark); });
    poll_signals(s, std::move(refresh_rx), [](State& st) { refresh(st, false); });

    gtk_widget_show_all(s->window);
    ui::focus_widget_later(GTK_WIDGET(s->search));
    ui::select_first_row_later(s->recent_list);

    persistent_window = s->window;
    GtkWidget* search = GTK_WIDGET(s->search);
    refocus = [search] { ui::focus_widget_later(search); };
    LOG_INFO("Clipboard window opened (V2 - compact)");
}

void count_opening(const ClipboardWindowContext& ctx) {
    if (!ctx.analytics) return;
    (void)ctx.analytics->add_to_counter("window_clipboard_history_opened", 1);
    (void)ctx.analytics->add_to_counter("clipboard_reads", 1);
}

}  // namespace

std::string tr(const State& s, std::string_view key) { return s.ctx.localization->t(key); }

void close_window(State& s) { gtk_window_close(GTK_WINDOW(s.window)); }

std::vector<GtkListBoxRow*> visible_rows(GtkListBox* list) {
    std::vector<GtkListBoxRow*> rows;
    GList* children = gtk_container_get_children(GTK_CONTAINER(list));
    for (GList* it = children; it; it = it->next)
        if (gtk_widget_get_visible(GTK_WIDGET(it->data)) && gtk_widget_get_child_visible(GTK_WIDGET(it->data)))
            rows.push_back(GTK_LIST_BOX_ROW(it->data));
    g_list_free(children);
    return rows;
}

const ClipboardRowData* record_of(const State& s, GtkListBox* list, GtkListBoxRow* row) {
    if (!row) return nullptr;
    const int index = gtk_list_box_row_get_index(row);
    const auto& records = list == s.pinned_list ? s.pinned_rows : s.recent_rows;
    if (index < 0 || static_cast<size_t>(index) >= records.size()) return nullptr;
    return &records[static_cast<size_t>(index)];
}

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
    const bool only_copy = std::all_of(analysis.actions.begin(), analysis.actions.end(),
                                       [](const SmartAction& a) { return a.kind == ActionKind::Copy; });
    if (analysis.kind == ContentKind::Plain || only_copy) return;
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
        gtk_label_set_markup(GTK_LABEL(label), (std::string("<span size='large'>") + pictogram + "</span>").c_str());
        gtk_container_add(GTK_CONTAINER(button), label);
        ui::add_widget_css(button, sheet);
        struct Click {
            std::weak_ptr<State> state;
            ActionKind kind;
            std::string text;
        };
        auto* click = new Click{s.weak_from_this(), action.kind, text};
        g_signal_connect_data(
            button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                auto* c = static_cast<Click*>(data);
                if (auto st = c->state.lock()) smart_action_clicked(st, c->kind, c->text);
            }),
            click, [](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags(0));
        gtk_box_pack_start(GTK_BOX(s.smart_box), button, FALSE, FALSE, 0);
    }
    gtk_widget_set_no_show_all(s.smart_box, FALSE);
    gtk_widget_show_all(s.smart_box);
}

void refresh(State& s, bool with_cache) {
    LOG_INFO("Refreshing clipboard lists...");
    fill_detached(s.pinned_list, [&s] {
        clear_list(s.pinned_list);
        s.pinned_rows.clear();
        fill_pinned(s, "Failed to reload pinned items");
    });
    fill_detached(s.recent_list, [&s, with_cache] {
        clear_list(s.recent_list);
        s.recent_rows.clear();
        auto recent = recent_source(s, with_cache);
        if (!recent) {
            LOG_ERROR("Failed to reload recent items: {}", recent.error().message());
        } else if (recent->empty()) {
            add_placeholder(s.recent_list, tr(s, "clipboard.empty_history"), 10, "clipboard_placeholder");
        } else {
            add_rows(s.recent_list, s.recent_rows, *recent, *s.ctx.localization, std::nullopt);
        }
    });
    gtk_list_box_unselect_all(s.recent_list);
    gtk_widget_show_all(GTK_WIDGET(s.pinned_list));
    gtk_widget_show_all(GTK_WIDGET(s.recent_list));
    LOG_INFO("Lists refreshed successfully");
}

}  // namespace clipboard_window

using namespace clipboard_window;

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
        std::lock_guard lock(close_mutex);
        if (close_sender) (void)close_sender->try_send(Signal{});
        return;
    }
    if (persistent_window) {
        if (CLIPBOARD_WINDOW_INVALIDATED.exchange(false)) {
            LOG_INFO("Clipboard window invalidated by settings change — rebuilding");
            GtkWidget* old = persistent_window;
            persistent_window = nullptr;
            gtk_widget_destroy(old);
            refocus = nullptr;
        } else {
            auto* held = static_cast<StatePtr*>(g_object_get_data(G_OBJECT(persistent_window), "clipboard_window_state"));
            State& s = **held;
            open_flag = true;
            if (s.ctx.active_window) s.previous_active = s.ctx.active_window();
            place(s);
            // Only the window: rows the search hides stay hidden, the smart strip as it was.
            gtk_widget_show(s.window);
            gtk_window_present(GTK_WINDOW(s.window));
            if (s.ctx.cache && s.ctx.cache->is_empty()) clipboard_window_notify();
            if (refocus) refocus();
            LOG_INFO("Clipboard window re-shown (persistent — no rebuild)");
            return;
        }
    }
    build(context);
}

void clipboard_window_notify() {
    std::lock_guard lock(refresh_mutex);
    if (refresh_sender) (void)refresh_sender->try_send(Signal{});
}

bool clipboard_window_is_open() { return open_flag; }

GtkWidget* clipboard_window_widget() { return persistent_window; }

std::string clipboard_row_text(const ClipboardItem& item) {
    std::string text;
    for (char c : item.text_content ? *item.text_content : item.preview) {
        if (c == '\n') text += ' ';
        else if (c != '\r') text += c;
    }
    text = valid_utf8(text);
    if (item.is_protected) text = mask_protected_text(text);
    if (utf8_length(text) > kRowChars) text = first_chars(text, kCutChars) + "...";
    if (item.is_protected) text = "🔒 " + text;
    return text;
}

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
            y = wy - kHeight - kGap >= 0 ? wy - kHeight - kGap : wy + wh + kGap;
        }
    }
    x = std::min(std::max(x, 0), sw - kWidth);
    y = std::min(std::max(y, 0), sh - kHeight);
    return {x, y};
}

}  // namespace moxu
