#include "ui/dialogs.h"

#include "ui/main_loop.h"

namespace moxu::ui {
namespace {

std::function<void(bool)>& dialog_guard() {
    static std::function<void(bool)> guard;
    return guard;
}
int g_open_dialogs = 0;

// Tells the guard about the first dialog that opens and the last one that closes.
class GuardedDialog {
public:
    GuardedDialog() {
        if (g_open_dialogs++ == 0) notify(true);
    }
    ~GuardedDialog() {
        if (--g_open_dialogs == 0) notify(false);
    }
    GuardedDialog(const GuardedDialog&) = delete;
    GuardedDialog& operator=(const GuardedDialog&) = delete;

private:
    static void notify(bool open) {
        const std::function<void(bool)> guard = dialog_guard();
        if (guard) guard(open);
    }
};

int run(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const char* name, const std::string& title,
        const std::string& text, const std::string& secondary = {}) {
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                                 GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, buttons, "%s", text.c_str());
    gtk_widget_set_name(dialog, name);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // Without an owner nothing keeps it in sight; a message box of the program's own is topmost.
    if (!parent) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    if (!secondary.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
    // Held across the run: a dialog that goes with its parent inside its loop would otherwise be
    // freed when the run lets go of it, before it is destroyed here.
    g_object_ref(dialog);
    GuardedDialog guarded;
    const int response = run_modal(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return response;
}

}  // namespace

int run_modal(GtkDialog* dialog) {
    ModalLoopEnd on_shutdown([dialog] { gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT); });
    return gtk_dialog_run(dialog);
}

void set_dialog_guard(std::function<void(bool dialog_open)> guard) { dialog_guard() = std::move(guard); }

EndsWithWindow::EndsWithWindow(GtkWidget* window, std::function<void()> end) {
    state_->end = std::move(end);
    if (!window) return;
    window_ = window;
    id_ = g_signal_connect_data(
        window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto& state = **static_cast<std::shared_ptr<State>*>(data);
            state.gone = true;
            if (state.end) state.end();
        }),
        new std::shared_ptr<State>(state_),
        [](gpointer data, GClosure*) {
            auto* held = static_cast<std::shared_ptr<State>*>(data);
            (*held)->connected = false;
            delete held;
        },
        GConnectFlags(0));
    state_->connected = true;
}

EndsWithWindow::~EndsWithWindow() {
    // Still connected means the window was not disposed, so it is there to disconnect from.
    if (state_->connected) g_signal_handler_disconnect(window_, id_);
}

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
