#pragma once

// The state one clipboard window's handlers, timers and actions share (main thread only).

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clipboard/ui/clipboard_list.h"
#include "clipboard/ui/clipboard_window.h"
#include "core/channels.h"

namespace moxu::clipboard_window {

using Signal = std::monostate;
using database::ClipboardRow;

struct State : std::enable_shared_from_this<State> {
    ClipboardWindowContext ctx;
    GtkWidget* window = nullptr;
    std::unique_ptr<ClipboardList> pinned;
    std::unique_ptr<ClipboardList> recent;
    bool show_all = false;
    bool alive = true;
    // A change came while the window was hidden: its lists are read again when it shows.
    bool stale = false;
    GtkTextView* preview = nullptr;
    std::optional<int64_t> previewed;  // the entry the preview shows, while it is shown unchanged
    GtkWidget* smart_box = nullptr;
    GtkEntry* search = nullptr;
    std::string query;  // the search text in lower case
    GtkWidget* pin_button = nullptr;
    GtkWidget* protect_button = nullptr;
    GtkWidget* copy_button = nullptr;
    GtkWidget* send_button = nullptr;
    GtkWidget* delete_button = nullptr;
    GtkWidget* edit_button = nullptr;
    GtkWidget* close_button = nullptr;
    GtkWidget* edit_dialog = nullptr;  // cleared when the dialog goes
    bool paste_on_activate = false;
    SmartDetectFlags smart_flags;
    bool protect_entries = true;  // the settings' entry protection
    size_t list_limit = 30;
    std::optional<platform::WindowId> previous_active;  // where an activation pastes
};

using StatePtr = std::shared_ptr<State>;

// The one selected entry of the window and the list that holds it.
struct Selection {
    ClipboardList* list = nullptr;
    const ClipboardRowData* record = nullptr;
    explicit operator bool() const { return record != nullptr; }
};
Selection selected_entry(const State& s);

// Window parts the actions use.
void refresh(State& s, bool with_cache);
void show_preview(State& s, const ClipboardRowData& record);
void show_smart_actions(State& s, const std::string& text);
void hide_smart_actions(State& s);
std::string tr(const State& s, std::string_view key);
void close_window(State& s);

// Entry actions.
enum class DeletePath { button, search_key, list_key };
void copy_selected(const StatePtr& s);
void activate_row(const StatePtr& s, ClipboardList& list, GtkTreePath* path);
void toggle_pin(const StatePtr& s);
void toggle_protect(const StatePtr& s);
void edit_selected(const StatePtr& s);
void delete_selected(const StatePtr& s, DeletePath path);
void send_selected(const StatePtr& s);
void smart_action_clicked(const StatePtr& s, ActionKind kind, const std::string& text);

}  // namespace moxu::clipboard_window
