#include "clipboard/ui/clipboard_list.h"

#include <algorithm>
#include <climits>

#include "core/clipboard_item.h"
#include "ui/history_time.h"
#include "ui/main_loop.h"
#include "ui/widgets.h"

namespace moxu::clipboard_window {
namespace {

constexpr size_t kRowChars = 80;
constexpr size_t kCutChars = 77;
// Rows the view is handed at a time, and how near their end (in views' heights) it gets more.
constexpr size_t kPageRows = 4000;
constexpr double kScreensAhead = 3;

std::string valid_utf8(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

}  // namespace

std::string lower_text(std::string_view text) {
    // Plain ASCII lowers byte by byte, as GLib lowers it, except in the locales where "I" lowers
    // to a dotless i; a first search over a long list then takes milliseconds, not a tenth of a
    // second.
    static const bool ascii_lowers_plainly = [] {
        gchar* down = g_utf8_strdown("I", -1);
        const bool plain = std::string_view(down) == "i";
        g_free(down);
        return plain;
    }();
    if (ascii_lowers_plainly && std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0 && c != 0; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    gchar* down = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(down);
    g_free(down);
    return out;
}

const char* source_pictogram(std::string_view source) {
    if (source == "Windows") return "🖥️";
    if (source == "Android") return "📱";
    if (source == "OCR") return "🔍";
    return "📋";
}

std::string row_line(std::string_view text, bool is_protected) {
    if (is_protected) return "🔒 " + mask_protected_text(text);
    // A character is at most four bytes, and whether bytes make one depends on them alone: the
    // first 81 characters of the whole line are those of its first 328 bytes, so a long entry
    // costs no more than a short one.
    constexpr size_t kEnoughBytes = (kRowChars + 1) * 4 + 4;
    std::string flat;
    flat.reserve(std::min(text.size(), kEnoughBytes));
    for (size_t i = 0; i < text.size() && flat.size() < kEnoughBytes; ++i) {
        const char c = text[i];
        if (c == '\n') flat += ' ';
        else if (c != '\r') flat += c;
    }
    std::string line = valid_utf8(flat);
    if (static_cast<size_t>(g_utf8_strlen(line.c_str(), static_cast<gssize>(line.size()))) > kRowChars) {
        const char* cut = g_utf8_offset_to_pointer(line.c_str(), static_cast<glong>(kCutChars));
        line.resize(static_cast<size_t>(cut - line.c_str()));
        line += "...";
    }
    return line;
}

// The tree model over a list's records. Its rows are the list's shown records (or the one
// placeholder row); every value is made when the view asks for it, which it does for the rows
// it draws. An iterator is the row's index, stamped with the list's generation of rows.
struct ClipboardList::Model {
    GObject parent;
    ClipboardList* list;  // cleared when the list goes first

    static GType type() {
        static const GType registered = [] {
            const GType t = g_type_register_static_simple(G_TYPE_OBJECT, "MoxuClipboardListModel",
                                                          sizeof(GObjectClass), nullptr, sizeof(Model), nullptr,
                                                          GTypeFlags(0));
            static const GInterfaceInfo tree_model{
                [](gpointer iface, gpointer) { init_interface(static_cast<GtkTreeModelIface*>(iface)); }, nullptr,
                nullptr};
            g_type_add_interface_static(t, GTK_TYPE_TREE_MODEL, &tree_model);
            return t;
        }();
        return registered;
    }

    static ClipboardList* of(GtkTreeModel* model) { return reinterpret_cast<Model*>(model)->list; }
    static size_t rows(GtkTreeModel* model) {
        const ClipboardList* list = of(model);
        return list ? list->model_rows() : 0;
    }
    static gboolean set(GtkTreeModel* model, GtkTreeIter* iter, size_t row) {
        const ClipboardList* list = of(model);
        if (!list || row >= list->model_rows()) {
            iter->stamp = 0;
            return FALSE;
        }
        iter->stamp = list->stamp_;
        iter->user_data = GSIZE_TO_POINTER(row);
        return TRUE;
    }
    static std::optional<size_t> row_of(GtkTreeModel* model, GtkTreeIter* iter) {
        const ClipboardList* list = of(model);
        if (!list || !iter || iter->stamp != list->stamp_) return std::nullopt;
        const size_t row = GPOINTER_TO_SIZE(iter->user_data);
        if (row >= list->model_rows()) return std::nullopt;
        return row;
    }

    static void init_interface(GtkTreeModelIface* iface) {
        iface->get_flags = [](GtkTreeModel*) { return GtkTreeModelFlags(GTK_TREE_MODEL_LIST_ONLY); };
        iface->get_n_columns = [](GtkTreeModel*) { return static_cast<gint>(kColumns); };
        iface->get_column_type = [](GtkTreeModel*, gint) { return G_TYPE_STRING; };
        iface->get_iter = [](GtkTreeModel* model, GtkTreeIter* iter, GtkTreePath* path) {
            if (gtk_tree_path_get_depth(path) != 1) return FALSE;
            const gint index = gtk_tree_path_get_indices(path)[0];
            return index >= 0 ? set(model, iter, static_cast<size_t>(index)) : FALSE;
        };
        iface->get_path = [](GtkTreeModel* model, GtkTreeIter* iter) -> GtkTreePath* {
            auto row = row_of(model, iter);
            return row ? gtk_tree_path_new_from_indices(static_cast<gint>(*row), -1) : nullptr;
        };
        iface->get_value = [](GtkTreeModel* model, GtkTreeIter* iter, gint column, GValue* value) {
            g_value_init(value, G_TYPE_STRING);
            auto row = row_of(model, iter);
            if (row && column >= 0 && column < kColumns)
                g_value_set_string(value, of(model)->cell_text(*row, static_cast<Column>(column)).c_str());
        };
        iface->iter_next = [](GtkTreeModel* model, GtkTreeIter* iter) {
            auto row = row_of(model, iter);
            return row ? set(model, iter, *row + 1) : (iter->stamp = 0, FALSE);
        };
        iface->iter_previous = [](GtkTreeModel* model, GtkTreeIter* iter) {
            auto row = row_of(model, iter);
            return row && *row > 0 ? set(model, iter, *row - 1) : (iter->stamp = 0, FALSE);
        };
        iface->iter_children = [](GtkTreeModel* model, GtkTreeIter* iter, GtkTreeIter* parent) {
            return parent ? (iter->stamp = 0, FALSE) : set(model, iter, 0);
        };
        iface->iter_has_child = [](GtkTreeModel*, GtkTreeIter*) { return FALSE; };
        iface->iter_n_children = [](GtkTreeModel* model, GtkTreeIter* iter) {
            return iter ? 0 : static_cast<gint>(rows(model));
        };
        iface->iter_nth_child = [](GtkTreeModel* model, GtkTreeIter* iter, GtkTreeIter* parent, gint n) {
            return parent || n < 0 ? (iter->stamp = 0, FALSE) : set(model, iter, static_cast<size_t>(n));
        };
        iface->iter_parent = [](GtkTreeModel*, GtkTreeIter* iter, GtkTreeIter*) { return (iter->stamp = 0, FALSE); };
    }
};

ClipboardList::ClipboardList(const char* name, std::shared_ptr<LocalizationManager> localization)
    : localization_(std::move(localization)) {
    auto* model = static_cast<Model*>(g_object_new(Model::type(), nullptr));
    model->list = this;
    model_ = GTK_TREE_MODEL(model);
    view_ = GTK_TREE_VIEW(g_object_ref_sink(gtk_tree_view_new()));
    ui::set_widget_name(widget(), name);
    gtk_tree_view_set_headers_visible(view_, FALSE);
    // Keys typed into the list go to the window's search field, not to a search of its own.
    gtk_tree_view_set_enable_search(view_, FALSE);
    gtk_tree_view_set_activate_on_single_click(view_, FALSE);
    add_columns();
    gtk_tree_view_set_fixed_height_mode(view_, TRUE);
    gtk_tree_selection_set_mode(selection(), GTK_SELECTION_SINGLE);
    gtk_tree_selection_set_select_function(
        selection(),
        [](GtkTreeSelection*, GtkTreeModel*, GtkTreePath* path, gboolean, gpointer data) -> gboolean {
            return static_cast<ClipboardList*>(data)->record_at(path) != nullptr;
        },
        this, nullptr);
    gtk_tree_view_set_model(view_, model_);
    g_signal_connect_swapped(view_, "notify::vadjustment", G_CALLBACK(+[](ClipboardList* list) {
                                 list->watch_scrolling();
                             }),
                             this);
    watch_scrolling();
}

ClipboardList::~ClipboardList() {
    if (expose_idle_) g_source_remove(expose_idle_);
    g_signal_handlers_disconnect_by_data(view_, this);
    if (scrolled_) {
        g_signal_handler_disconnect(scrolled_, scrolled_handler_);
        g_object_unref(scrolled_);
    }
    reinterpret_cast<Model*>(model_)->list = nullptr;
    // A view destroyed with its window has let its selection go already.
    if (GtkTreeSelection* chooser = selection()) gtk_tree_selection_set_select_function(chooser, nullptr, nullptr, nullptr);
    for (GList* columns = gtk_tree_view_get_columns(view_), *it = columns; it || (g_list_free(columns), false);
         it = it->next) {
        auto* column = GTK_TREE_VIEW_COLUMN(it->data);
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
        for (GList* cell = cells; cell; cell = cell->next)
            gtk_tree_view_column_set_cell_data_func(column, GTK_CELL_RENDERER(cell->data), nullptr, nullptr, nullptr);
        g_list_free(cells);
    }
    g_object_unref(view_);
    g_object_unref(model_);
}

void ClipboardList::add_columns() {
    struct Cell {
        Column column;
        const char* before;  // markup around the escaped text
        const char* after;
        gfloat xalign;
        bool expand;
    };
    static constexpr Cell kCells[] = {
        {kSourceColumn, "<span size='large'>", "</span>", 0.0f, false},
        {kTextColumn, "<span size='small'>", "</span>", 0.0f, true},
        // Its grey comes from the window's sheet (class "clipboard-time"): the light theme's #666
        // is too faint on the dark theme's rows.
        {kTimeColumn, "<span size='x-small' weight='600'>", "</span>", 1.0f, false},
    };
    for (const Cell& cell : kCells) {
        GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
        g_object_set(renderer, "xalign", cell.xalign, "yalign", 0.5f, "ypad", 2, nullptr);
        if (cell.expand) g_object_set(renderer, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
        GtkTreeViewColumn* column = gtk_tree_view_column_new();
        gtk_tree_view_column_pack_start(column, renderer, TRUE);
        // Fixed sizes: the view then measures one row for all of them.
        gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_column_set_expand(column, cell.expand);
        gtk_tree_view_column_set_cell_data_func(
            column, renderer,
            [](GtkTreeViewColumn*, GtkCellRenderer* r, GtkTreeModel* model, GtkTreeIter* iter, gpointer data) {
                const Cell& c = *static_cast<const Cell*>(data);
                const ClipboardList* list = Model::of(model);
                auto row = Model::row_of(model, iter);
                if (!list || !row) {
                    g_object_set(r, "text", "", nullptr);
                    return;
                }
                const bool placeholder = list->placeholder_shown();
                const std::string text = list->cell_text(*row, c.column);
                const std::string markup = placeholder ? ui::markup_escape(text)
                                                       : c.before + ui::markup_escape(text) + c.after;
                g_object_set(r, "markup", markup.c_str(), "xalign", placeholder ? 0.5f : c.xalign, nullptr);
                if (c.column == kTimeColumn) {
                    GtkStyleContext* style = gtk_widget_get_style_context(list->widget());
                    gtk_style_context_save(style);
                    gtk_style_context_add_class(style, "clipboard-time");
                    GdkRGBA grey;
                    gtk_style_context_get_color(style, gtk_style_context_get_state(style), &grey);
                    gtk_style_context_restore(style);
                    g_object_set(r, "foreground-rgba", &grey, nullptr);
                }
            },
            const_cast<Cell*>(&cell), nullptr);
        gtk_tree_view_append_column(view_, column);
    }
    // The pictogram and the time take the width their widest text needs; the line the rest.
    const auto width_of = [this](const std::string& markup) {
        PangoLayout* layout = gtk_widget_create_pango_layout(widget(), nullptr);
        pango_layout_set_markup(layout, markup.c_str(), -1);
        int w = 0;
        pango_layout_get_pixel_size(layout, &w, nullptr);
        g_object_unref(layout);
        return w;
    };
    const auto padded = [](int w) { return w + 12; };  // the renderer's padding and the columns' spacing
    gtk_tree_view_column_set_fixed_width(gtk_tree_view_get_column(view_, kSourceColumn),
                                         padded(width_of(std::string(kCells[0].before) + "🖥️" + kCells[0].after)));
    int time_width = 0;
    for (const std::string& label :
         {localization_->t("clipboard.time_yesterday") + " 00:00", localization_->t("clipboard.time_today") + " 00:00",
          std::string("00:00 00/00")})
        time_width = std::max(time_width, width_of(kCells[2].before + ui::markup_escape(label) + kCells[2].after));
    gtk_tree_view_column_set_fixed_width(gtk_tree_view_get_column(view_, kTimeColumn), padded(time_width));
    gtk_tree_view_column_set_fixed_width(gtk_tree_view_get_column(view_, kTextColumn), 1);
}

std::string ClipboardList::cell_text(size_t row, Column column) const {
    if (placeholder_shown()) return column == kTextColumn && row == 0 ? *placeholder_ : std::string();
    const ClipboardRowData* record = shown_record(row);
    if (!record) return {};
    switch (column) {
        case kSourceColumn:
            return source_pictogram(record->source);
        case kTextColumn:
            return row_line(record->text, record->is_protected);
        case kTimeColumn:
            return ui::history_time_label(record->created_at, ui::unix_seconds_now(),
                                          localization_->t("clipboard.time_today"),
                                          localization_->t("clipboard.time_yesterday"));
        case kColumns:
            break;
    }
    return {};
}

template <typename Change>
void ClipboardList::change_rows(Change&& change, size_t at_least) {
    gtk_tree_view_set_model(view_, nullptr);
    change();
    exposed_ = std::min(shown_.size(), std::max(kPageRows, at_least));
    stamp_ = stamp_ == INT_MAX ? 1 : stamp_ + 1;  // 0 marks an iterator that points nowhere
    gtk_tree_view_set_model(view_, model_);
}

void ClipboardList::expose(size_t count) {
    count = std::min(count, shown_.size());
    if (placeholder_shown() || count <= exposed_) return;
    if (count - exposed_ > kPageRows) {
        // Far ahead (the last entry of a long list): cheaper to hand the view its rows anew
        // than one by one. The caller selects and scrolls to the row it wanted.
        change_rows([] {}, count);
        return;
    }
    while (exposed_ < count) {
        const size_t row = exposed_++;
        GtkTreeIter iter{};
        iter.stamp = stamp_;
        iter.user_data = GSIZE_TO_POINTER(row);
        GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(row), -1);
        gtk_tree_model_row_inserted(model_, path, &iter);
        gtk_tree_path_free(path);
    }
}

void ClipboardList::watch_scrolling() {
    GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view_));
    if (adjustment == scrolled_) return;
    if (scrolled_) {
        g_signal_handler_disconnect(scrolled_, scrolled_handler_);
        g_object_unref(scrolled_);
        scrolled_ = nullptr;
    }
    if (!adjustment) return;
    scrolled_ = GTK_ADJUSTMENT(g_object_ref(adjustment));
    scrolled_handler_ = g_signal_connect_swapped(adjustment, "value-changed", G_CALLBACK(+[](ClipboardList* list) {
                                                     list->on_scrolled();
                                                 }),
                                                 this);
}

void ClipboardList::on_scrolled() {
    // Rows are added from an idle callback, never from inside the view's own scrolling or
    // layout, which is where the adjustment announces its changes.
    if (expose_idle_ || exposed_ >= shown_.size() || placeholder_shown()) return;
    const double value = gtk_adjustment_get_value(scrolled_);
    const double page = gtk_adjustment_get_page_size(scrolled_);
    if (value + page * (1 + kScreensAhead) < gtk_adjustment_get_upper(scrolled_)) return;
    expose_idle_ = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* list = static_cast<ClipboardList*>(data);
            list->expose_idle_ = 0;
            list->expose(list->exposed_ + kPageRows);
            return G_SOURCE_REMOVE;
        },
        this);
}

std::vector<uint32_t> ClipboardList::matches(const std::string& query) const {
    std::vector<uint32_t> out;
    out.reserve(records_.size());
    for (size_t i = 0; i < records_.size(); ++i) {
        const ClipboardRowData& record = records_[i];
        if (!query.empty()) {
            if (!record.lower) record.lower = lower_text(record.text);
            if (record.lower->find(query) == std::string::npos) continue;
        }
        out.push_back(static_cast<uint32_t>(i));
    }
    return out;
}

void ClipboardList::refilter() { shown_ = matches(query_); }

void ClipboardList::set_records(std::vector<ClipboardRowData> records, std::optional<std::string> placeholder) {
    change_rows([&] {
        records_ = std::move(records);
        placeholder_ = std::move(placeholder);
        refilter();
    });
}

void ClipboardList::set_query(const std::string& query) {
    std::vector<uint32_t> shown = matches(query);
    // Most keys of a search leave the rows as they were (every entry holds "a", and "ab" ...):
    // the view then keeps its rows, which it would otherwise take down and build again.
    const bool placeholder_after = placeholder_ && records_.empty() && query.empty();
    if (shown == shown_ && placeholder_after == placeholder_shown()) {
        query_ = query;
        return;
    }
    change_rows([&] {
        query_ = query;
        shown_ = std::move(shown);
    });
}

const ClipboardRowData* ClipboardList::shown_record(size_t position) const {
    if (placeholder_shown() || position >= shown_.size()) return nullptr;
    return &records_[shown_[position]];
}

std::optional<size_t> ClipboardList::position_of(int64_t id) const {
    if (placeholder_shown()) return std::nullopt;
    for (size_t p = 0; p < shown_.size(); ++p)
        if (records_[shown_[p]].id == id) return p;
    return std::nullopt;
}

const ClipboardRowData* ClipboardList::record_at(GtkTreePath* path) const {
    if (!path || gtk_tree_path_get_depth(path) != 1) return nullptr;
    const gint index = gtk_tree_path_get_indices(path)[0];
    if (index < 0 || static_cast<size_t>(index) >= model_rows()) return nullptr;
    return shown_record(static_cast<size_t>(index));
}

const ClipboardRowData* ClipboardList::record_at(GtkTreeIter* iter) const {
    auto row = Model::row_of(model_, iter);
    return row ? shown_record(*row) : nullptr;
}

std::optional<size_t> ClipboardList::selected_position() const {
    GtkTreeModel* model = nullptr;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(selection(), &model, &iter) || model != model_) return std::nullopt;
    auto row = Model::row_of(model_, &iter);
    if (!row || !shown_record(*row)) return std::nullopt;
    return row;
}

const ClipboardRowData* ClipboardList::selected() const {
    auto position = selected_position();
    return position ? shown_record(*position) : nullptr;
}

void ClipboardList::select(size_t position) {
    if (!shown_record(position)) return;
    expose(position + 1);
    GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(position), -1);
    // The cursor and the selection together, as a click does; the keyboard focus stays where
    // it is.
    gtk_tree_view_set_cursor(view_, path, nullptr, FALSE);
    gtk_tree_selection_select_path(selection(), path);
    gtk_tree_view_scroll_to_cell(view_, path, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(path);
}

bool ClipboardList::select_id(int64_t id) {
    auto position = position_of(id);
    if (position) select(*position);
    return position.has_value();
}

std::optional<int64_t> ClipboardList::top_id() const {
    GtkTreePath* start = nullptr;
    if (!gtk_widget_get_realized(widget()) || !gtk_tree_view_get_visible_range(view_, &start, nullptr)) return std::nullopt;
    const ClipboardRowData* record = record_at(start);
    gtk_tree_path_free(start);
    return record ? std::optional(record->id) : std::nullopt;
}

void ClipboardList::scroll_to_top(int64_t id) {
    auto position = position_of(id);
    if (!position || *position == 0) return;
    expose(*position + 1);
    GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(*position), -1);
    gtk_tree_view_scroll_to_cell(view_, path, nullptr, TRUE, 0, 0);
    gtk_tree_path_free(path);
}

void ClipboardList::unselect() { gtk_tree_selection_unselect_all(selection()); }

bool ClipboardList::remove(int64_t id) {
    auto at = std::find_if(records_.begin(), records_.end(), [id](const ClipboardRowData& r) { return r.id == id; });
    if (at == records_.end()) return false;
    change_rows([&] {
        records_.erase(at);
        refilter();
    });
    return true;
}

std::optional<std::string> ClipboardList::shown_placeholder() const {
    if (placeholder_shown()) return placeholder_;
    return std::nullopt;
}

}  // namespace moxu::clipboard_window
