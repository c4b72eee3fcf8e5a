#pragma once

// Modal message dialogs over a window. Each runs its own nested main loop and is gone when the
// call returns. Widget names: "message_dialog", "error_dialog", "confirm_dialog".

#include <gtk/gtk.h>

#include <string>

namespace moxu::ui {

void show_message(GtkWindow* parent, const std::string& title, const std::string& text);
// An information dialog with a primary text and a secondary text under it.
void show_message(GtkWindow* parent, const std::string& title, const std::string& text, const std::string& secondary);
void show_error(GtkWindow* parent, const std::string& title, const std::string& text);
// True only when the user answered Yes.
bool confirm(GtkWindow* parent, const std::string& title, const std::string& question);

}  // namespace moxu::ui
