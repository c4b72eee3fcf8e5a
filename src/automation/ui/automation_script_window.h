#pragma once

// The script editor: one keep-above window in which a script is edited, opened from and saved
// to ".rhai" files and run over the working folder. Runs happen on a worker thread, so the tray,
// hotkeys and clipboard keep working while a script runs; their outcome comes back to the
// window through the main context. GTK belongs to the main thread: every function here but
// `open` must be called there.

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace moxu::automation_script_window {

// Set while an editor exists or is being built; a second open is refused meanwhile.
extern std::atomic<bool> EDITOR_OPEN;

// Opens the editor with `script`, the file it came from and the working folder. Returns at
// once; from another thread the window is built by the main context. `on_closed` runs on the
// main context when the window is gone, or at once when an editor was already open (the open
// one is left as it is). False when an editor was already open.
bool open(std::string script, std::optional<std::filesystem::path> file, std::optional<std::filesystem::path> folder,
          std::function<void()> on_closed = {});

// The open editor's window, for the tests; null when none is open.
GtkWidget* current_window();

// Reads a ".rhai" file into the editor as the Open button's dialog does on accept; asks first
// when the text has unsaved changes. False when nothing was loaded.
bool open_file(const std::filesystem::path& path);

// Asks whether unsaved text may be thrown away; true lets it go. Replaceable for the tests.
using DiscardQuestion = std::function<bool(GtkWindow* editor)>;
void set_discard_question(DiscardQuestion ask);

}  // namespace moxu::automation_script_window
