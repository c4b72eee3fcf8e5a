#pragma once

// The clipboard history window: pinned and recent entries, search, preview, smart actions and
// the entry actions. At most one window per process; closing destroys it, and the next opening
// builds it again with the search, "Show all" and the selected entry as they were (after a
// settings save, with none of them). Everything here runs on the GTK main thread except
// `clipboard_window_notify`.

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "clipboard/clipboard_analyzer.h"
#include "clipboard/clipboard_cache.h"
#include "core/clipboard_item.h"
#include "core/result.h"
#include "database/analytics_repository.h"
#include "database/clipboard_repo.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "platform/input_types.h"
#include "themes/themes.h"

namespace moxu {

// Hands a text on (to the clipboard, to the phone); `done` receives the outcome, on any thread.
using AsyncTextAction = std::function<void(std::string text, std::function<void(Status)> done)>;
using SendToPhone = AsyncTextAction;

// What the openers hand the window.
struct ClipboardWindowContext {
    std::shared_ptr<database::ClipboardRepository> clipboard;
    std::shared_ptr<database::SettingsRepository> settings;
    std::shared_ptr<ThemeManager> themes;
    size_t list_limit = 30;
    std::shared_ptr<LocalizationManager> localization;
    // The tray's menu-rebuild request; may be empty.
    std::function<void()> request_menu_rebuild;
    // The clipboard controller's cache, or a new empty one.
    std::shared_ptr<ClipboardCache> cache;
    // The usage counters' database; empty while the usage service is not set up.
    std::shared_ptr<database::AnalyticsRepository> analytics;
    // ClipboardController::set_clipboard: the monitor then does not take the text back as new.
    AsyncTextAction set_clipboard;
    // Types Ctrl+V into the given window once it is active again (inject_paste).
    std::function<void(std::optional<platform::WindowId>)> inject_paste;
    // The window the user works in, asked each time the window opens.
    std::function<std::optional<platform::WindowId>()> active_window;
    SendToPhone send_to_phone;
    ShellOpen shell_open;
};

// Set by the settings window after each save; the next opening rebuilds the window.
extern std::atomic<bool> CLIPBOARD_WINDOW_INVALIDATED;

// Opens the window, or closes it when it is shown. Calls within 400 ms of the last accepted one
// are ignored.
void clipboard_window_open(const ClipboardWindowContext& context);
// Asks the live window to read its lists again. Any thread.
void clipboard_window_notify();
bool clipboard_window_is_open();
// The window while it exists (hidden only while its edit dialog outlives its closing), or null.
GtkWidget* clipboard_window_widget();

// A row's text: line breaks flattened, masked when protected, at most 80 characters (77 and
// "..." beyond), "🔒 " in front when protected.
std::string clipboard_row_text(const ClipboardItem& item);

// Where the edit dialog (420 x 380) goes beside a window at (wx, wy) of size (ww, wh) on a
// screen of (sw, sh): left of it, else right of it, else centred above it, else below it.
std::pair<int, int> edit_dialog_position(int wx, int wy, int ww, int wh, int sw, int sh);

// The program's services in the shapes the window takes.
class CommunicationController;
class ClipboardController;
namespace platform {
class InputInjection;
}
// The phone link's send: "No active connection" when no phone is connected.
SendToPhone phone_sender(std::shared_ptr<CommunicationController> controller);
AsyncTextAction clipboard_writer(std::shared_ptr<ClipboardController> controller);
// Ctrl+V into the window that was active before ours, on a short-lived thread.
std::function<void(std::optional<platform::WindowId>)> paste_injector(std::shared_ptr<platform::InputInjection> input);
std::function<std::optional<platform::WindowId>()> active_window_reader(
    std::shared_ptr<platform::InputInjection> input);

}  // namespace moxu
