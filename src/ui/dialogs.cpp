#include "ui/dialogs.h"

#include <string_view>

#include "core/log.h"
#include "ui/main_loop.h"
#include "ui/theme_css.h"

namespace moxu::ui {
namespace {

std::function<void(bool)>& dialog_guard() {
    static std::function<void(bool)> guard;
    return guard;
}
int g_open_dialogs = 0;

std::function<std::string(std::string_view)>& dialog_texts() {
    static std::function<std::string(std::string_view)> texts;
    return texts;
}

// The interface's words on Yes/No or OK; the toolkit's would follow the system's language.
void add_own_buttons(GtkWidget* dialog, GtkButtonsType buttons) {
    const auto& t = dialog_texts();
    if (buttons == GTK_BUTTONS_YES_NO) {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), t("dialog.no").c_str(), GTK_RESPONSE_NO, t("dialog.yes").c_str(),
                               GTK_RESPONSE_YES, nullptr);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), t("dialog.ok").c_str(), GTK_RESPONSE_OK);
    }
}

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

// Above the theme sheet (600), which then styles nothing of a message box but its controls.
constexpr unsigned kMessageBoxPriority = 700;

constexpr std::string_view kMessageBoxCss = R"css(
messagedialog.own-palette { background-color: #11121a; color: #f5f6f8; border-radius: 0; }
messagedialog.own-palette .dialog-action-area { background-color: #161720; border-top: 1px solid #2d303f;
  padding: 10px 14px; margin: 0; }
messagedialog.own-palette .dialog-action-area button { background-image: none; background-color: #1f2028;
  color: #f5f6f8; border: 1px solid #2d303f; border-radius: 8px; box-shadow: none; text-shadow: none;
  min-height: 0; min-width: 72px; padding: 6px 16px; margin: 0; }
messagedialog.own-palette .dialog-action-area button:hover { background-color: #252836;
  border-color: rgba(88, 156, 255, 0.4); }

messagedialog.own-palette.light-palette { background-color: #f6f7fb; color: #1b1d26; }
messagedialog.own-palette.light-palette .dialog-action-area { background-color: #eceef4; border-top-color: #d5d8e2; }
messagedialog.own-palette.light-palette .dialog-action-area button { background-color: #ffffff; color: #1b1d26;
  border-color: #c2c7d4; }
messagedialog.own-palette.light-palette .dialog-action-area button:hover { background-color: #eef3fc;
  border-color: rgba(88, 156, 255, 0.7); }

messagedialog.own-palette.settings-palette { background-color: #151d2b; color: #e8edf9; }
messagedialog.own-palette.settings-palette .dialog-action-area { background-color: #0b1220;
  border-top-color: rgba(255, 255, 255, 0.14); }
messagedialog.own-palette.settings-palette .dialog-action-area button { background-color: #272f43; color: #e9eefb;
  border-color: rgba(255, 255, 255, 0.08); }
messagedialog.own-palette.settings-palette .dialog-action-area button:hover { background-color: #30384f; }

messagedialog.own-palette.wizard-palette { background-color: #0e1721; color: #d8ecf8; }
messagedialog.own-palette.wizard-palette .dialog-action-area { background-color: #080c14; border-top-color: #1e3448; }
messagedialog.own-palette.wizard-palette .dialog-action-area button { background-color: transparent; color: #d8ecf8;
  border-color: #1e3448; border-radius: 4px; }
messagedialog.own-palette.wizard-palette .dialog-action-area button:hover { border-color: #00a0bb; }
)css";

void install_message_box_css() {
    static GtkCssProvider* provider = nullptr;
    GdkScreen* screen = gdk_screen_get_default();
    if (provider || !screen) return;
    GtkCssProvider* parsed = gtk_css_provider_new();
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(parsed, kMessageBoxCss.data(), static_cast<gssize>(kMessageBoxCss.size()),
                                         &error)) {
        LOG_WARN("Message box style sheet dropped: {}", error ? error->message : "parse error");
        if (error) g_error_free(error);
        g_object_unref(parsed);
        return;
    }
    provider = parsed;
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider), kMessageBoxPriority);
}

// The windows with a palette of their own keep it whatever the theme; every other box (the
// history windows', the tray's) follows the theme, as the windows it belongs to do.
const char* palette_of(GtkWindow* parent) {
    if (parent) {
        const std::string_view name = gtk_widget_get_name(GTK_WIDGET(parent));
        if (name == "settings_window" || name == "password_dialog_window") return "settings-palette";
        if (name == "wizard_window") return "wizard-palette";
    }
    gboolean dark = TRUE;
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? nullptr : "light-palette";
}

int run(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const char* name, const std::string& title,
        const std::string& text, const std::string& secondary = {}) {
    const bool own_words = dialog_texts() && (buttons == GTK_BUTTONS_YES_NO || buttons == GTK_BUTTONS_OK);
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                                 GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, own_words ? GTK_BUTTONS_NONE : buttons, "%s", text.c_str());
    if (own_words) add_own_buttons(dialog, buttons);
    gtk_widget_set_name(dialog, name);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // Without an owner nothing keeps it in sight; a message box of the program's own is topmost.
    if (!parent) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    if (!secondary.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
    style_message_box(dialog, parent);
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

void set_dialog_texts(std::function<std::string(std::string_view key)> texts) { dialog_texts() = std::move(texts); }

void style_message_box(GtkWidget* dialog, GtkWindow* parent) {
    install_message_box_css();
    mark_own_palette(dialog);
    if (const char* palette = palette_of(parent))
        gtk_style_context_add_class(gtk_widget_get_style_context(dialog), palette);
    GtkWidget* message = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_widget_set_margin_start(message, 8);
    gtk_widget_set_margin_end(message, 16);
    gtk_widget_set_margin_top(message, 12);
    gtk_widget_set_margin_bottom(message, 12);
    // The toolkit spreads a message box's buttons over its whole width.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* actions = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (GTK_IS_BUTTON_BOX(actions)) {
        gtk_button_box_set_layout(GTK_BUTTON_BOX(actions), GTK_BUTTONBOX_END);
        gtk_box_set_homogeneous(GTK_BOX(actions), FALSE);
        gtk_box_set_spacing(GTK_BOX(actions), 8);
        GList* buttons = gtk_container_get_children(GTK_CONTAINER(actions));
        for (GList* it = buttons; it; it = it->next) {
            gtk_button_box_set_child_non_homogeneous(GTK_BUTTON_BOX(actions), GTK_WIDGET(it->data), TRUE);
            gtk_widget_set_hexpand(GTK_WIDGET(it->data), FALSE);
        }
        g_list_free(buttons);
    }
}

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
