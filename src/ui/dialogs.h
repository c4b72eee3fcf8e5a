#pragma once

// Modal message dialogs over a window. Each runs its own nested main loop and is gone when the
// call returns; without a parent it is kept above other windows. The program's shutdown answers
// them (a question with "no"). Widget names: "message_dialog", "error_dialog", "warning_dialog",
// "confirm_dialog".

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace moxu::ui {

// For a dialog that belongs to a window but runs its own nested loop: `end` runs if the window is
// destroyed while this lives (it should end the dialog), and window_gone() tells the caller
// afterwards, so nothing touches the window or acts on its behalf once it has gone. A null
// window never goes.
class EndsWithWindow {
public:
    EndsWithWindow(GtkWidget* window, std::function<void()> end);
    ~EndsWithWindow();
    EndsWithWindow(const EndsWithWindow&) = delete;
    EndsWithWindow& operator=(const EndsWithWindow&) = delete;
    bool window_gone() const { return state_->gone; }

private:
    struct State {
        std::function<void()> end;
        bool connected = false;
        bool gone = false;
    };
    GtkWidget* window_ = nullptr;
    gulong id_ = 0;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

void show_message(GtkWindow* parent, const std::string& title, const std::string& text);
// An information dialog with a primary text and a secondary text under it.
void show_message(GtkWindow* parent, const std::string& title, const std::string& text, const std::string& secondary);
void show_error(GtkWindow* parent, const std::string& title, const std::string& text);
// Widget name "warning_dialog"; `secondary` below the text when given.
void show_warning(GtkWindow* parent, const std::string& title, const std::string& text,
                  const std::string& secondary = {});
// True only when the user answered Yes.
bool confirm(GtkWindow* parent, const std::string& title, const std::string& question);

// Gives a message box the look of the window it belongs to: the settings' and password windows'
// navy, the wizard's, or else the program's dark dialog palette; with room around its text and
// buttons of ordinary size at the end. Every message box of the program goes through here.
void style_message_box(GtkWidget* dialog, GtkWindow* parent);

// Runs `dialog` until it is answered, like gtk_dialog_run; the program's shutdown answers it with
// GTK_RESPONSE_DELETE_EVENT.
int run_modal(GtkDialog* dialog);

// A window that holds the keyboard and pointer above everything (the capture overlay) would keep
// the dialogs above from the user, who could then neither see nor answer them: while a guard is
// set, it is called with true before the first of them opens and with false after the last one
// closed, and steps aside meanwhile. Empty removes it. Main thread only.
void set_dialog_guard(std::function<void(bool dialog_open)> guard);
// Where the message boxes' buttons (Yes, No, OK) take their words from: a lookup of the
// interface's texts by key ("dialog.yes", "dialog.no", "dialog.ok"), asked at every box so a
// language switch shows at once. Without one the toolkit's own words (the system's language)
// stay.
void set_dialog_texts(std::function<std::string(std::string_view key)> texts);

}  // namespace moxu::ui
