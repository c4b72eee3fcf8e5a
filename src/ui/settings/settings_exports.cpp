#include <ctime>

#include "clipboard/clipboard_crypto.h"
#include "clipboard/clipboard_export_service.h"
#include "clipboard/clipboard_cache.h"
#include "clipboard/clipboard_controller.h"
#include "clipboard/ui/clipboard_window.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/time_util.h"
#include "core/wiped.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "security/password_lock.h"
#include "ui/dialogs.h"
#include "ui/password_dialog.h"
#include "ui/settings/settings_internal.h"
#include "ui/main_loop.h"

namespace moxu::ui::settings {
namespace {

std::string utc_text(int64_t seconds) { return export_time(UtcTime{seconds, 0}); }

std::string local_minute(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

const std::string& text_of(const ClipboardItem& item) {
    static const std::string empty;
    return item.text_content ? *item.text_content : empty;
}

// Runs a file chooser modally; the chosen path, or nothing.
std::optional<std::filesystem::path> choose_file(const char* title, GtkFileChooserAction action, const char* accept,
                                                 const char* suggested, const char* filter_name,
                                                 const char* filter_pattern) {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title, nullptr, action, "Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_widget_set_name(dialog, "settings_file_chooser");
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        if (suggested) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested);
    }
    if (filter_name) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, filter_name);
        gtk_file_filter_add_pattern(filter, filter_pattern);
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    std::optional<std::filesystem::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

// The history lock guards what leaves the program as much as the window that shows it.
bool history_unlocked(SettingsWindow& w) {
    auto prompt = w.ctx.prompt_unlock_clipboard;
    if (!prompt) {
        auto localization = w.ctx.localization;
        prompt = [localization] { return prompt_unlock_clipboard(*localization); };
    }
    const GuardResult guard = check_password_guard(*w.ctx.settings, Guard::Clipboard, prompt);
    if (guard.outcome == GuardOutcome::WrongPassword)
        show_error(nullptr, w.t("dialog.error"), w.t("security.incorrect_password"));
    if (guard.unlocked_now && w.ctx.rebuild) request_rebuild(*w.ctx.rebuild);
    return guard.outcome == GuardOutcome::Open;
}

// Protected entries go into a file only when the user says so.
void confirm_protected(SettingsWindow& w, std::vector<database::ClipboardRow>& rows) {
    const bool any = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.second.is_protected; });
    if (!any || confirm(nullptr, w.t("dialog.warning"), w.t("settings.export_protected_confirm"))) return;
    std::erase_if(rows, [](const auto& r) { return r.second.is_protected; });
}

void show_failure(SettingsWindow& w, const Error& error) { show_error(nullptr, w.t("dialog.error"), error.message()); }

std::optional<std::vector<database::ClipboardRow>> history_rows(SettingsWindow& w) {
    if (!w.ctx.clipboard) {
        LOG_ERROR("Export DB fetch failed: {}", "no clipboard history");
        show_failure(w, Error("No clipboard history"));
        return std::nullopt;
    }
    auto rows = w.ctx.clipboard->list_all();
    if (!rows) {
        LOG_ERROR("Export DB fetch failed: {}", rows.error().message());
        show_failure(w, rows.error());
        return std::nullopt;
    }
    return std::move(*rows);
}

std::string import_message(SettingsWindow& w, std::string_view key, const ImportReport& report) {
    return w.ctx.localization->t_arg(key, std::to_string(report.items_read)) + "\n" +
           w.ctx.localization->t_args("settings.backup_import_counts",
                                      {std::to_string(report.stored.added), std::to_string(report.stored.already_present)});
}

// The new entries reach the cache of recent entries and an open history window at once.
void history_changed(SettingsWindow& w) {
    if (w.ctx.controller && w.ctx.clipboard) {
        if (auto cache = w.ctx.controller->cache()) {
            if (auto rows = w.ctx.clipboard->list_recent_unpinned(cache->capacity())) {
                for (const auto& entry : cache->snapshot()) cache->remove(entry.db_id);
                cache->preload(*rows);
            }
        }
    }
    CLIPBOARD_WINDOW_INVALIDATED = true;
    clipboard_window_notify();
}

void show_import_outcome(SettingsWindow& w, const ImportOutcome& outcome, std::string_view success_key) {
    if (outcome.report) {
        history_changed(w);
        show_message(nullptr, w.t("dialog.success"), import_message(w, success_key, *outcome.report));
        return;
    }
    // The two texts the user can act on; any other failure shows what went wrong.
    if (auto key = outcome.message_key()) show_error(nullptr, w.t("dialog.error"), w.t(*key));
    else show_failure(w, outcome.error);
}

// The backup password dialogs: the lock's window pieces, a nested loop, the password or nothing.
struct PasswordDialog {
    SettingsWindow* w;
    GtkWidget* window;
    GtkWidget* password;
    GtkWidget* confirm = nullptr;
    GtkWidget* error;
    GMainLoop* loop;
    std::unique_ptr<WipedText> result;
};

void check_export_passwords(PasswordDialog& d) {
    const std::string_view password = gtk_entry_get_text(GTK_ENTRY(d.password));
    if (password.empty()) {
        show_dialog_error(d.error, d.w->t("settings.backup_error_empty"));
        return;
    }
    if (d.confirm && password != gtk_entry_get_text(GTK_ENTRY(d.confirm))) {
        show_dialog_error(d.error, d.w->t("settings.backup_error_mismatch"));
        gtk_entry_set_text(GTK_ENTRY(d.confirm), "");
        gtk_widget_grab_focus(d.confirm);
        return;
    }
    d.result = std::make_unique<WipedText>(std::string(password));
    g_main_loop_quit(d.loop);
}

void check_import_password(PasswordDialog& d) {
    const std::string_view password = gtk_entry_get_text(GTK_ENTRY(d.password));
    if (password.empty()) return;
    d.result = std::make_unique<WipedText>(std::string(password));
    g_main_loop_quit(d.loop);
}

std::unique_ptr<WipedText> ask_backup_password(SettingsWindow& w, bool with_confirmation) {
    PasswordDialog d{&w, dialog_window(with_confirmation ? 420 : 400), nullptr, nullptr, nullptr,
                     g_main_loop_new(nullptr, FALSE), nullptr};
    gtk_widget_set_name(d.window, "password_dialog_window");
    apply_dialog_css(d.window);
    DialogLayout layout = dialog_layout();
    dialog_chrome(layout.chrome,
                  w.t(with_confirmation ? "settings.backup_export_password_title" : "settings.backup_import_password_title"),
                  d.window, d.loop);
    gtk_box_pack_start(GTK_BOX(layout.body), dialog_label(w.t("settings.backup_password_label")), FALSE, FALSE, 0);
    d.password = password_entry("Password…");
    gtk_box_pack_start(GTK_BOX(layout.body), d.password, FALSE, FALSE, 0);
    if (with_confirmation) {
        gtk_box_pack_start(GTK_BOX(layout.body), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), FALSE, FALSE, 4);
        gtk_box_pack_start(GTK_BOX(layout.body), dialog_label(w.t("settings.backup_password_confirm")), FALSE, FALSE, 0);
        d.confirm = password_entry("Confirm password…");
        gtk_widget_set_name(d.confirm, "password_dialog_confirm_entry");
        gtk_box_pack_start(GTK_BOX(layout.body), d.confirm, FALSE, FALSE, 0);
    }
    d.error = dialog_error_label();
    gtk_box_pack_start(GTK_BOX(layout.body), d.error, FALSE, FALSE, 0);
    GtkWidget* ok = dialog_ok_button("OK");
    GtkWidget* cancel = dialog_cancel_button();
    gtk_box_pack_end(GTK_BOX(layout.button_bar), ok, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(layout.button_bar), cancel, FALSE, FALSE, 4);
    gtk_container_add(GTK_CONTAINER(d.window), layout.root);

    auto accept = with_confirmation ? check_export_passwords : check_import_password;
    PasswordDialog* dp = &d;
    on_signal(ok, "clicked", [dp, accept] { accept(*dp); });
    on_signal(with_confirmation ? d.confirm : d.password, "activate", [dp, accept] { accept(*dp); });
    if (with_confirmation) on_signal(d.password, "activate", [dp, accept] { accept(*dp); });
    on_signal(cancel, "clicked", [dp] { g_main_loop_quit(dp->loop); });
    g_signal_connect(d.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer loop) {
                         g_main_loop_quit(static_cast<GMainLoop*>(loop));
                         return TRUE;
                     }),
                     d.loop);
    gtk_widget_show_all(d.window);
    gtk_widget_hide(d.error);
    gtk_widget_grab_focus(d.password);
    g_main_loop_run(d.loop);
    gtk_widget_hide(d.window);
    // Lets the hidden window leave the screen, within a bound.
    ui::pump_pending(std::chrono::milliseconds(200));
    // The entries' texts go with the window; clear them first so no copy of the password lingers.
    gtk_entry_set_text(GTK_ENTRY(d.password), "");
    if (d.confirm) gtk_entry_set_text(GTK_ENTRY(d.confirm), "");
    gtk_widget_destroy(d.window);
    g_main_loop_unref(d.loop);
    return std::move(d.result);
}

std::string today_local() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

std::string csv_text_cell(std::string_view text) {
    std::string out = "\"";
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' ||
                          text[0] == '\r'))
        out += '\'';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// A cell left bare unless it would split the line or be read as a formula (an imported entry
// keeps its own source label).
std::string csv_plain_cell(std::string_view text) {
    const bool risky = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!text.empty() && std::string_view("=+-@\t").find(text[0]) != std::string_view::npos);
    return risky ? csv_text_cell(text) : std::string(text);
}

std::string export_csv(const std::vector<database::ClipboardRow>& rows) {
    std::string out = "id,timestamp,source,pinned,text\n";
    for (const auto& [id, item] : rows) {
        out += std::to_string(id) + "," + utc_text(item.created_at) + "," + csv_plain_cell(item.source) + "," +
               (item.pinned ? "true" : "false") + "," + csv_text_cell(text_of(item)) + "\n";
    }
    return out;
}

std::string export_txt(const std::vector<database::ClipboardRow>& rows) {
    std::string out;
    size_t n = 0;
    for (const auto& [id, item] : rows) {
        out += "--- #" + std::to_string(++n) + " (id:" + std::to_string(id) + (item.pinned ? " [PINNED]" : "") + ") | " +
               item.source + " | " + local_minute(item.created_at) + " ---\n" + text_of(item) + "\n\n";
    }
    return out;
}

void export_clipboard_history(SettingsWindow& w, std::string_view format) {
    if (!history_unlocked(w)) return;
    const std::string suggested = "clipboard_export." + std::string(format);
    auto path = choose_file("Save Export", GTK_FILE_CHOOSER_ACTION_SAVE, "Save", suggested.c_str(), nullptr, nullptr);
    if (!path) return;
    auto rows = history_rows(w);
    if (!rows) return;
    confirm_protected(w, *rows);
    std::string text;
    if (format == "json") {
        auto document = clipboard_export_to_json(*rows);
        if (!document) {
            LOG_ERROR("Export serialization failed: {}", document.error().message());
            show_failure(w, document.error());
            return;
        }
        text = std::move(*document);
    } else if (format == "csv") {
        text = export_csv(*rows);
    } else {
        text = export_txt(*rows);
    }
    Status written = write_file_atomically(*path, text);
    wipe_value(text);
    if (!written) {
        LOG_ERROR("Export write failed: {}", written.error().message());
        show_failure(w, written.error());
        return;
    }
    show_message(nullptr, w.t("dialog.success"),
                 w.ctx.localization->t_arg("settings.backup_export_success", std::to_string(rows->size())));
}

void import_json_backup(SettingsWindow& w) {
    auto path = choose_file("Open JSON Backup", GTK_FILE_CHOOSER_ACTION_OPEN, "Open", nullptr, "JSON Files", "*.json");
    if (!path || !w.ctx.clipboard) return;
    const ImportOutcome outcome = import_json_backup_file(*w.ctx.clipboard, *path);
    show_import_outcome(w, outcome, "settings.backup_import_json_success");
}

void export_encrypted_backup(SettingsWindow& w) {
    if (!history_unlocked(w)) return;
    auto password = ask_backup_password(w, true);
    if (!password) return;
    const std::string suggested = "clipboard_" + today_local() + ".moxubackup";
    auto path = choose_file("Save Encrypted Backup", GTK_FILE_CHOOSER_ACTION_SAVE, "Save", suggested.c_str(),
                            "Moxu Backup Files (*.moxubackup)", "*.moxubackup");
    if (!path) return;
    auto rows = history_rows(w);
    if (!rows) return;
    confirm_protected(w, *rows);
    auto document = clipboard_export_to_json(*rows);
    Result<std::vector<uint8_t>> file =
        document ? seal_backup(*document, password->value()) : Result<std::vector<uint8_t>>(document.error());
    if (document) wipe_value(*document);
    if (!file) {
        LOG_ERROR("Encrypted export failed: {}", file.error().message());
        show_failure(w, file.error());
        return;
    }
    if (Status written = write_file_atomically(*path, *file); !written) {
        LOG_ERROR("Encrypted export write failed: {}", written.error().message());
        show_failure(w, written.error());
        return;
    }
    if (w.ctx.analytics) (void)w.ctx.analytics->add_to_counter("backup_created", 1);
    show_message(nullptr, w.t("dialog.success"),
                 w.ctx.localization->t_arg("settings.backup_export_success", std::to_string(rows->size())));
}

void import_encrypted_backup(SettingsWindow& w) {
    auto path = choose_file("Open Encrypted Backup", GTK_FILE_CHOOSER_ACTION_OPEN, "Open", nullptr,
                            "Moxu Backup Files (*.moxubackup)", "*.moxubackup");
    if (!path || !w.ctx.clipboard) return;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec)) {
        LOG_ERROR("Failed to read backup file: {}", ec ? ec.message() : "not a file");
        show_failure(w, Error("Failed to read backup file"));
        return;
    }
    auto password = ask_backup_password(w, false);
    if (!password) return;
    const ImportOutcome outcome =
        import_encrypted_backup_file(*w.ctx.clipboard, *path, password->value(), w.ctx.analytics.get());
    show_import_outcome(w, outcome, "settings.backup_import_success");
}

}  // namespace moxu::ui::settings
