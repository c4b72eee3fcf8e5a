#include "ui/dialogs.h"

namespace moxu::ui {
namespace {

int run(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const char* name, const std::string& title,
        const std::string& text, const std::string& secondary = {}) {
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                                 GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, buttons, "%s", text.c_str());
    gtk_widget_set_name(dialog, name);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    if (!secondary.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
    // Held across the run: a dialog that goes with its parent inside its loop would otherwise be
    // freed when the run lets go of it, before it is destroyed here.
    g_object_ref(dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return response;
}

}  // namespace

void show_message(GtkWindow* parent, const std::string& title, const std::string& text) {
    run(parent, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "message_dialog", title, text);
}

void show_message(GtkWindow* parent, const std::string& title, const std::string& text, const std::string& secondary) {
    run(parent, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "message_dialog", title, text, secondary);
}

void show_error(GtkWindow* parent, const std::string& title, const std::string& text) {
    run(parent, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "error_dialog", title, text);
}

void show_warning(GtkWindow* parent, const std::string& title, const std::string& text, const std::string& secondary) {
    run(parent, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "warning_dialog", title, text, secondary);
}

bool confirm(GtkWindow* parent, const std::string& title, const std::string& question) {
    return run(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "confirm_dialog", title, question) == GTK_RESPONSE_YES;
}

}  // namespace moxu::ui
