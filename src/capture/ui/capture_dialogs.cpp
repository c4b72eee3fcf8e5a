#include "capture/ui/capture_dialogs.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/log.h"
#include "core/time_util.h"
#include "ui/dialogs.h"

namespace moxu::capture {

namespace {

// GTK belongs to the process's main thread (the one whose id is the process id).
bool on_main_thread() { return ::gettid() == ::getpid(); }

GtkWidget* message_dialog(GtkMessageType type, std::string_view caption, std::string_view text) {
    const std::string body(text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", body.c_str());
    gtk_widget_set_name(dialog, "capture_message_box");
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    return dialog;
}

struct PostedBox {
    std::string caption;
    std::string text;
};

}  // namespace

bool ensure_gtk() {
    if (!on_main_thread()) return false;
    // Main thread only, so a plain static is enough; a second gtk_init_check is harmless.
    static const bool started = gtk_init_check(nullptr, nullptr);
    return started;
}

SaveDialog::SaveDialog(const RgbaImage& image, int64_t now_unix, const database::SettingsRepository* settings,
                       SavedNotifier notify)
    : image_(image), settings_(settings), notify_(std::move(notify)) {
    dialog_ = gtk_file_chooser_dialog_new("Salvar Screenshot", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                          GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    g_object_ref_sink(dialog_);
    gtk_widget_set_name(dialog_, "capture_save_dialog");
    gtk_window_set_keep_above(GTK_WINDOW(dialog_), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog_);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const SaveFilter& f : kSaveFilters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, std::string(f.name).c_str());
        if (f.extension.empty()) {
            gtk_file_filter_add_pattern(filter, "*");
        } else {
            // Either case of the extension is listed.
            gtk_file_filter_add_pattern(filter, std::string(f.pattern).c_str());
            std::string upper(f.pattern);
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            gtk_file_filter_add_pattern(filter, upper.c_str());
            if (f.extension == "jpg") {
                gtk_file_filter_add_pattern(filter, "*.jpeg");
                gtk_file_filter_add_pattern(filter, "*.JPEG");
            }
        }
        g_object_set_data(G_OBJECT(filter), "moxu-extension", const_cast<char*>(f.extension.data()));
        g_object_set_data(G_OBJECT(filter), "moxu-extension-length", GSIZE_TO_POINTER(f.extension.size()));
        gtk_file_chooser_add_filter(chooser, filter);
        if (&f == &kSaveFilters[0]) gtk_file_chooser_set_filter(chooser, filter);
    }
    const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
    gtk_file_chooser_set_current_folder(chooser, desktop ? desktop : g_get_home_dir());
    gtk_file_chooser_set_current_name(chooser, default_save_name(now_unix).c_str());
}

SaveDialog::~SaveDialog() {
    if (dialog_) {
        gtk_widget_destroy(dialog_);
        g_object_unref(dialog_);
    }
}

bool SaveDialog::respond(int response) {
    if (response != GTK_RESPONSE_ACCEPT && response != GTK_RESPONSE_OK) {
        outcome_ = fail("Save dialog cancelled");
        return true;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog_);
    std::filesystem::path chosen;
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = name;
        g_free(name);
    } else {
        gchar* folder = gtk_file_chooser_get_current_folder(chooser);
        gchar* current = gtk_file_chooser_get_current_name(chooser);
        if (folder && current && *current) chosen = std::filesystem::path(folder) / current;
        g_free(folder);
        g_free(current);
    }
    std::string_view extension;
    if (GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser)) {
        const auto* ext = static_cast<const char*>(g_object_get_data(G_OBJECT(filter), "moxu-extension"));
        const auto length = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(filter), "moxu-extension-length"));
        if (ext) extension = std::string_view(ext, length);
    }
    auto path = resolve_save_path(chosen, extension);
    if (!path) {
        if (path.error().message() == "Save dialog cancelled") {
            outcome_ = fail(std::move(path).error());
            return true;
        }
        // The user can correct the name; the dialog stays.
        last_error_ = path.error().message();
        if (gtk_widget_get_visible(dialog_)) {
            GtkWidget* box = message_dialog(GTK_MESSAGE_ERROR, "Salvar Screenshot", last_error_);
            gtk_window_set_transient_for(GTK_WINDOW(box), GTK_WINDOW(dialog_));
            ui::run_modal(GTK_DIALOG(box));
            gtk_widget_destroy(box);
        }
        return false;
    }
    outcome_ = save_image_to(image_, *path, settings_, notify_);
    return true;
}

Status SaveDialog::run() {
    while (!outcome_) {
        const int response = ui::run_modal(GTK_DIALOG(dialog_));
        if (respond(response)) break;
    }
    gtk_widget_hide(dialog_);
    return *outcome_;
}

Status show_save_dialog(const RgbaImage& image, const database::SettingsRepository* settings, SavedNotifier notify) {
    if (!ensure_gtk()) return fail("The save dialog needs a display");
    SaveDialog dialog(image, unix_now(), settings, std::move(notify));
    return dialog.run();
}

void show_message_box(std::string_view caption, std::string_view text) {
    if (!on_main_thread()) {
        // GTK belongs to the main thread: the box is shown by its loop, and this thread goes on.
        auto* box = new PostedBox{std::string(caption), std::string(text)};
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* b = static_cast<PostedBox*>(data);
                show_message_box(b->caption, b->text);
                delete b;
                return G_SOURCE_REMOVE;
            },
            box);
        return;
    }
    if (!ensure_gtk()) {
        LOG_WARN("Message box without a display: {}", caption);
        return;
    }
    GtkWidget* dialog = message_dialog(GTK_MESSAGE_INFO, caption, text);
    ui::run_modal(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

std::optional<Rgb> pick_color(Rgb initial) {
    if (!ensure_gtk()) return std::nullopt;
    GtkWidget* dialog = gtk_color_chooser_dialog_new("Cor Personalizada", nullptr);
    gtk_widget_set_name(dialog, "capture_color_dialog");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_color_chooser_set_use_alpha(GTK_COLOR_CHOOSER(dialog), FALSE);
    const GdkRGBA start{initial.r / 255.0, initial.g / 255.0, initial.b / 255.0, 1.0};
    gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(dialog), &start);
    std::optional<Rgb> chosen;
    if (ui::run_modal(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
        GdkRGBA c;
        gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(dialog), &c);
        const auto byte = [](double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
        chosen = Rgb{byte(c.red), byte(c.green), byte(c.blue)};
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

std::optional<std::string> pick_folder() {
    if (!ensure_gtk()) return std::nullopt;
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new("Select Automation Working Folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_widget_set_name(dialog, "automation_folder_dialog");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    std::optional<std::string> folder;
    if (ui::run_modal(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            if (*name) folder = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    return folder;
}

}  // namespace moxu::capture
