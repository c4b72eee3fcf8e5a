#pragma once

// One list of the clipboard history window (pinned or recent): a tree view in fixed-height mode
// over a model that reads the window's records on demand. Only the rows in view are ever
// measured or drawn, and the view is handed the rows a page at a time as it scrolls towards
// their end, so a list of 100,000 entries costs about what one of a few thousand does; the
// search filters the records into the rows the model shows. Main thread only.

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localization/localization_manager.h"

namespace moxu::clipboard_window {

struct ClipboardRowData {
    std::string text;  // unmasked
    int64_t id = 0;
    bool pinned = false;
    bool is_protected = false;
    std::string source;
    int64_t created_at = 0;
    mutable std::optional<std::string> lower;  // the text in lower case, made at the first search
};

// Text in Unicode lower case, as the search compares it.
std::string lower_text(std::string_view text);
// The pictogram of an entry's source.
const char* source_pictogram(std::string_view source);
// A row's line: see clipboard_row_text. Looks at no more of the text than the line shows.
std::string row_line(std::string_view text, bool is_protected);

class ClipboardList {
public:
    // The columns the model gives (plain texts): source pictogram, line, time.
    enum Column { kSourceColumn, kTextColumn, kTimeColumn, kColumns };

    ClipboardList(const char* name, std::shared_ptr<LocalizationManager> localization);
    ~ClipboardList();
    ClipboardList(const ClipboardList&) = delete;
    ClipboardList& operator=(const ClipboardList&) = delete;

    GtkTreeView* view() const { return view_; }
    GtkWidget* widget() const { return GTK_WIDGET(view_); }
    GtkTreeSelection* selection() const { return gtk_tree_view_get_selection(view_); }

    // New records; `placeholder` (a text, or none) is the one row shown when there are no
    // records and no search. Whatever was selected is unselected.
    void set_records(std::vector<ClipboardRowData> records, std::optional<std::string> placeholder = std::nullopt);
    // Shows only the records whose lower-case text contains `query` (all when it is empty).
    void set_query(const std::string& query);
    const std::vector<ClipboardRowData>& records() const { return records_; }

    // The entries the list shows, in order (a placeholder is none of them); the view may not
    // hold rows for all of them yet.
    size_t shown_count() const { return placeholder_shown() ? 0 : shown_.size(); }
    const ClipboardRowData* shown_record(size_t position) const;
    // How many rows the view holds now.
    size_t view_rows() const { return model_rows(); }
    std::optional<size_t> position_of(int64_t id) const;
    // The record of a row of the model (null for a placeholder or a stale row).
    const ClipboardRowData* record_at(GtkTreePath* path) const;
    const ClipboardRowData* record_at(GtkTreeIter* iter) const;

    const ClipboardRowData* selected() const;
    std::optional<size_t> selected_position() const;
    // Selects the shown row and moves the list's cursor there, scrolled into view.
    void select(size_t position);
    bool select_id(int64_t id);
    void unselect();

    // The entry at the top of the view, and the view scrolled to show an entry at its top.
    std::optional<int64_t> top_id() const;
    void scroll_to_top(int64_t id);

    // Takes the record out of the list; true when it was there.
    bool remove(int64_t id);

    // The placeholder's text while it is the one row shown.
    std::optional<std::string> shown_placeholder() const;
    // What the model gives for a shown row (plain text), for tests and accessibility.
    std::string cell_text(size_t row, Column column) const;

private:
    struct Model;
    friend struct Model;

    bool placeholder_shown() const { return placeholder_ && records_.empty() && query_.empty(); }
    size_t model_rows() const { return placeholder_shown() ? 1 : std::min(shown_.size(), exposed_); }
    // Hands the view the model's new rows, the first page of them (at least `at_least`): a
    // view takes time in step with the rows it is handed at once, about 0.4 us a row.
    template <typename Change>
    void change_rows(Change&& change, size_t at_least = 0);
    // Lets the view have the first `count` shown entries.
    void expose(size_t count);
    void watch_scrolling();
    void on_scrolled();
    std::vector<uint32_t> matches(const std::string& query) const;
    void refilter();
    void add_columns();

    std::shared_ptr<LocalizationManager> localization_;
    GtkTreeView* view_ = nullptr;
    GtkTreeModel* model_ = nullptr;
    std::vector<ClipboardRowData> records_;
    std::vector<uint32_t> shown_;  // indices of `records_` that the search lets through, in order
    size_t exposed_ = 0;           // how many of `shown_` the model gives the view
    GtkAdjustment* scrolled_ = nullptr;
    gulong scrolled_handler_ = 0;
    guint expose_idle_ = 0;
    std::optional<std::string> placeholder_;
    std::string query_;
    int stamp_ = 1;
};

}  // namespace moxu::clipboard_window
