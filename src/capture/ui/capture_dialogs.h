#pragma once

// The GTK dialogs the capture overlay shows: the save-as file chooser, the message box of the
// automation toolbar, the custom colour chooser and the working-folder chooser. Each runs a
// nested main loop on the main thread and is gone when its call returns; the program's shutdown
// cancels it.
// Widget names: "capture_save_dialog", "capture_message_box", "capture_color_dialog",
// "automation_folder_dialog".

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_output.h"
#include "capture/overlay_state.h"
#include "core/result.h"

namespace moxu::capture {

// The save-as dialog over one image. `respond` is its response handler, so a test can drive
// the flow without a user: it writes the file on Accept and tells whether the dialog is done
// (a name the encoders cannot write keeps it open, after an error message).
class SaveDialog {
public:
    SaveDialog(const RgbaImage& image, int64_t now_unix, const database::SettingsRepository* settings,
               SavedNotifier notify = nullptr);
    ~SaveDialog();
    SaveDialog(const SaveDialog&) = delete;
    SaveDialog& operator=(const SaveDialog&) = delete;

    GtkWidget* widget() const { return dialog_; }
    bool respond(int response);
    // Unset until done; then success, "Save dialog cancelled" or the write's error.
    const std::optional<Status>& outcome() const { return outcome_; }
    // The last error shown to the user while the dialog stayed open.
    const std::string& last_error() const { return last_error_; }
    // Runs the dialog until it is done.
    Status run();

private:
    const RgbaImage& image_;
    const database::SettingsRepository* settings_;
    SavedNotifier notify_;
    GtkWidget* dialog_ = nullptr;
    std::optional<Status> outcome_;
    std::string last_error_;
};

// Lets the user choose a file and writes the image there.
Status show_save_dialog(const RgbaImage& image, const database::SettingsRepository* settings,
                        SavedNotifier notify = nullptr);

// An information box with an OK button, kept above other windows; returns when it is closed.
// Called off the main thread it is shown by the main thread's GLib loop and returns at once.
void show_message_box(std::string_view caption, std::string_view text);

// The custom colour; none when cancelled.
std::optional<Rgb> pick_color(Rgb initial);

// The automation working folder; none when cancelled.
std::optional<std::string> pick_folder();

// GTK started on this thread (once); false when there is no display for it.
bool ensure_gtk();

}  // namespace moxu::capture
