#include <asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "clipboard/clipboard_crypto.h"
#include "clipboard/clipboard_export_service.h"
#include "clipboard/clipboard_cache.h"
#include "clipboard/clipboard_controller.h"
#include "clipboard/ui/clipboard_window.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "core/wiped.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "platform/known_folders.h"
#include "security/password_lock.h"
#include "ui/dialogs.h"
#include "ui/password_dialog.h"
#include "ui/settings/settings_internal.h"
#include "ui/main_loop.h"

namespace moxu::ui::settings {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<database::ClipboardRow>;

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

// ---- Nested dialogs of a flow ------------------------------------------------------------------

// The settings window while it is open, for the dialogs that go with it.
GtkWidget* owner(const SettingsWindow& w) { return w.alive ? w.window : nullptr; }

// After a nested loop: whether the window (and so the flow that started in it) is still there.
bool still_open(const SettingsWindow& w, std::string_view flow) {
    if (w.alive) return true;
    LOG_INFO("Settings window closed: {} not started", flow);
    return false;
}

// Where the choosers start: the user's documents folder, else the home folder. Never the
// working folder, which start-up makes the program's own (the install folder).
std::optional<fs::path> chooser_start_folder() {
    std::error_code ec;
    if (auto docs = platform::known_folder(platform::KnownFolder::documents); docs && fs::is_directory(*docs, ec))
        return docs;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/' && fs::is_directory(home, ec))
        return fs::path(home);
    return std::nullopt;
}

// Runs a file chooser modally; the chosen path, or nothing. It is cancelled when the settings
// window goes.
std::optional<fs::path> choose_file(const SettingsWindow& w, const char* title, GtkFileChooserAction action,
                                    const char* accept, const char* suggested, const char* filter_name,
                                    const char* filter_pattern) {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title, nullptr, action, "Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_widget_set_name(dialog, "settings_file_chooser");
    if (auto start = chooser_start_folder()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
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
    std::optional<fs::path> chosen;
    {
        EndsWithWindow ends(owner(w), [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
        if (run_modal(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                chosen = fs::path(name);
                g_free(name);
            }
        }
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

// The history lock guards what leaves the program as much as the window that shows it.
bool history_unlocked(SettingsWindow& w) {
    auto prompt = w.ctx.prompt_unlock_clipboard;
    if (!prompt) {
        // The prompt goes with the window.
        prompt = [title = w.t("security.unlock_clipboard"), window = owner(w)] { return prompt_password(title, window); };
    }
    const GuardResult guard = check_password_guard(*w.ctx.settings, Guard::Clipboard, prompt);
    if (guard.unlocked_now && w.ctx.rebuild) request_rebuild(*w.ctx.rebuild);
    // The prompt runs a nested loop; the window may have gone meanwhile.
    if (!still_open(w, "export")) return false;
    if (guard.outcome == GuardOutcome::WrongPassword)
        show_error(nullptr, w.t("dialog.error"), w.t("security.incorrect_password"));
    return guard.outcome == GuardOutcome::Open;
}

// The backup password dialogs: the lock's window pieces, a nested loop, the password or nothing.
// The dialog ends, without a password, when the settings window goes.
struct PasswordDialog {
    SettingsWindow* w;
    GtkWidget* window;
    GtkWidget* password;
    GtkWidget* confirm = nullptr;
    GtkWidget* error;
    GMainLoop* loop;
    std::unique_ptr<WipedText> result;
};

void quit(GMainLoop* loop) {
    if (g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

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
    quit(d.loop);
}

void check_import_password(PasswordDialog& d) {
    const std::string_view password = gtk_entry_get_text(GTK_ENTRY(d.password));
    if (password.empty()) return;
    d.result = std::make_unique<WipedText>(std::string(password));
    quit(d.loop);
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
    on_signal(cancel, "clicked", [dp] { quit(dp->loop); });
    g_signal_connect(d.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer loop) {
                         quit(static_cast<GMainLoop*>(loop));
                         return TRUE;
                     }),
                     d.loop);
    gtk_widget_show_all(d.window);
    gtk_widget_hide(d.error);
    gtk_widget_grab_focus(d.password);
    {
        // The dialog ends without a password when the window goes, or the program stops.
        auto end = [dp] {
            dp->result.reset();
            quit(dp->loop);
        };
        EndsWithWindow ends(owner(w), end);
        ModalLoopEnd on_shutdown(end);
        g_main_loop_run(d.loop);
    }
    gtk_widget_hide(d.window);
    // Lets the hidden window leave the screen, within a bound.
    ui::pump_pending(std::chrono::milliseconds(200));
    // The entries' texts go with the window; clear them first so no copy of the password lingers.
    gtk_entry_set_text(GTK_ENTRY(d.password), "");
    if (d.confirm) gtk_entry_set_text(GTK_ENTRY(d.confirm), "");
    gtk_widget_destroy(d.window);
    g_main_loop_unref(d.loop);
    if (!w.alive) d.result.reset();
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

// ---- The work, off the main loop ---------------------------------------------------------------

// One export or import at a time in the whole program: they share the history and its file.
std::atomic<bool> TRANSFER_RUNNING{false};

enum class Stage { reading_history, reading_file, encrypting, decrypting, writing_file, importing };

// Written by the work, read by the window's progress bar.
struct Progress {
    std::atomic<Stage> stage{Stage::reading_history};
    std::atomic<size_t> done{0};
    std::atomic<size_t> total{0};
};

// An export or import from its button to its result. It holds what the work needs (the services,
// never the window): closing the settings window while the work runs leaves the work to finish
// and tell its result. The window, while it is there, shows the progress and keeps the export
// and import buttons off.
class Transfer {
public:
    Transfer(SettingsWindow& w) : window_(w.weak_from_this()), ctx_(w.ctx) {}
    ~Transfer() { finish(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const SettingsWindowContext& ctx() const { return ctx_; }
    std::string t(std::string_view key) const { return ctx_.localization->t(key); }
    const std::shared_ptr<Progress>& progress() const { return progress_; }

    // The work starts: the progress bar is shown and follows `stage` from here on.
    void start(Stage stage) {
        progress_->stage = stage;
        if (timer_) return;
        show_progress();
        std::weak_ptr<Transfer> weak = self_;
        timer_ = every(100, [weak] {
            auto t = weak.lock();
            if (!t) return false;
            t->show_progress();
            return true;
        });
    }

    // The window's controls are given back; safe to call more than once.
    void finish() {
        if (finished_) return;
        finished_ = true;
        if (timer_) g_source_remove(timer_);
        timer_ = 0;
        TRANSFER_RUNNING = false;
        if (auto w = live_window()) {
            for (GtkWidget* b : w->transfer_buttons) gtk_widget_set_sensitive(b, TRUE);
            if (w->transfer_progress) gtk_widget_hide(w->transfer_progress);
        }
    }

    std::weak_ptr<Transfer> self_;

private:
    std::shared_ptr<SettingsWindow> live_window() const {
        auto w = window_.lock();
        return w && w->alive ? w : nullptr;
    }

    void show_progress() {
        auto w = live_window();
        if (!w || !w->transfer_progress) return;
        GtkProgressBar* bar = GTK_PROGRESS_BAR(w->transfer_progress);
        static constexpr std::array<const char*, 6> kKeys{
            "settings.transfer_reading_history", "settings.transfer_reading_file", "settings.transfer_encrypting",
            "settings.transfer_decrypting",      "settings.transfer_writing_file", "settings.transfer_importing"};
        const Stage stage = progress_->stage;
        const size_t done = progress_->done, total = progress_->total;
        if (stage == Stage::importing && total > 0) {
            gtk_progress_bar_set_text(
                bar, ctx_.localization->t_args(kKeys[size_t(stage)], {std::to_string(done), std::to_string(total)}).c_str());
            gtk_progress_bar_set_fraction(bar, double(done) / double(total));
        } else {
            gtk_progress_bar_set_text(bar, ctx_.localization->t(kKeys[size_t(stage)]).c_str());
            gtk_progress_bar_pulse(bar);
        }
        gtk_widget_show(w->transfer_progress);
    }

    std::weak_ptr<SettingsWindow> window_;
    SettingsWindowContext ctx_;
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
    guint timer_ = 0;
    bool finished_ = false;
};

using TransferPtr = std::shared_ptr<Transfer>;

// Claims the one transfer slot and turns the window's export and import buttons off.
TransferPtr begin_transfer(SettingsWindow& w) {
    if (TRANSFER_RUNNING.exchange(true)) {
        LOG_INFO("An export or import is running already");
        return nullptr;
    }
    auto t = std::make_shared<Transfer>(w);
    t->self_ = t;
    for (GtkWidget* b : w.transfer_buttons) gtk_widget_set_sensitive(b, FALSE);
    return t;
}

// Runs `job` on the runtime's blocking pool and then `then` with its result on the main context,
// so the windows go on while the history or a file is worked through. Without a runtime (a
// window opened on its own) both run here, one after the other.
template <typename R>
void off_loop(std::function<R()> job, std::function<void(R&)> then) {
    if (!Runtime::exists()) {
        R result = job();
        then(result);
        return;
    }
    asio::post(Runtime::current().blocking_executor(), [job = std::move(job), then = std::move(then)]() mutable {
        auto result = std::make_shared<R>(job());
        ui::idle_once([result, then = std::move(then)] { then(*result); });
    });
}

void show_failure(const Transfer& t, const Error& error) { show_error(nullptr, t.t("dialog.error"), error.message()); }

std::string import_message(const Transfer& t, std::string_view key, const ImportReport& report) {
    const auto& l = *t.ctx().localization;
    return l.t_arg(key, std::to_string(report.items_read)) + "\n" +
           l.t_args("settings.backup_import_counts",
                    {std::to_string(report.stored.added), std::to_string(report.stored.already_present)});
}

// The new entries reach the cache of recent entries and an open history window at once.
void history_changed(const Transfer& t) {
    const auto& ctx = t.ctx();
    if (ctx.controller && ctx.clipboard) {
        if (auto cache = ctx.controller->cache()) {
            if (auto rows = ctx.clipboard->list_recent_unpinned(cache->capacity())) {
                for (const auto& entry : cache->snapshot()) cache->remove(entry.db_id);
                cache->preload(*rows);
            }
        }
    }
    CLIPBOARD_WINDOW_INVALIDATED = true;
    clipboard_window_notify();
}

void show_import_outcome(Transfer& t, const ImportOutcome& outcome, std::string_view success_key) {
    t.finish();
    if (outcome.report) {
        history_changed(t);
        show_message(nullptr, t.t("dialog.success"), import_message(t, success_key, *outcome.report));
        return;
    }
    // The two texts the user can act on; any other failure shows what went wrong.
    if (auto key = outcome.message_key()) show_error(nullptr, t.t("dialog.error"), t.t(*key));
    else show_failure(t, outcome.error);
}

// Follows an import's steps on the progress bar.
ImportProgress import_progress(const std::shared_ptr<Progress>& progress) {
    return [progress](ImportStep step, size_t done, size_t total) {
        switch (step) {
            case ImportStep::reading: progress->stage = Stage::reading_file; break;
            case ImportStep::decrypting: progress->stage = Stage::decrypting; break;
            case ImportStep::storing:
                progress->total = total;
                progress->done = done;
                progress->stage = Stage::importing;
                break;
        }
    };
}

enum class ExportFormat { json, csv, txt, encrypted };

// Reads the history off the loop, asks about protected entries, then writes the file off the
// loop. Ends with the result message.
void run_export(const TransferPtr& transfer, fs::path path, ExportFormat format, std::shared_ptr<WipedText> password) {
    auto repo = transfer->ctx().clipboard;
    if (!repo) {
        LOG_ERROR("Export DB fetch failed: {}", "no clipboard history");
        transfer->finish();
        show_failure(*transfer, Error("No clipboard history"));
        return;
    }
    transfer->start(Stage::reading_history);
    std::function<Result<Rows>()> read = [repo] { return repo->list_all(); };
    off_loop<Result<Rows>>(std::move(read), [transfer, path, format, password](Result<Rows>& rows) {
        if (!rows) {
            LOG_ERROR("Export DB fetch failed: {}", rows.error().message());
            transfer->finish();
            show_failure(*transfer, rows.error());
            return;
        }
        // Protected entries go into a file only when the user says so.
        auto shared_rows = std::make_shared<Rows>(std::move(*rows));
        const bool any_protected = std::any_of(shared_rows->begin(), shared_rows->end(),
                                               [](const auto& r) { return r.second.is_protected; });
        if (any_protected &&
            !confirm(nullptr, transfer->t("dialog.warning"), transfer->t("settings.export_protected_confirm")))
            std::erase_if(*shared_rows, [](const auto& r) { return r.second.is_protected; });

        transfer->start(format == ExportFormat::encrypted ? Stage::encrypting : Stage::writing_file);
        auto progress = transfer->progress();
        auto analytics = transfer->ctx().analytics;
        std::function<Result<size_t>()> write = [shared_rows, path, format, password, progress, analytics]() -> Result<size_t> {
            const Rows& rows = *shared_rows;
            if (format == ExportFormat::encrypted) return write_encrypted_backup(rows, path, password->value(), analytics.get());
            std::string text;
            if (format == ExportFormat::json) {
                auto document = clipboard_export_to_json(rows);
                if (!document) {
                    LOG_ERROR("Export serialization failed: {}", document.error().message());
                    return fail(std::move(document).error());
                }
                text = std::move(*document);
            } else {
                text = format == ExportFormat::csv ? export_csv(rows) : export_txt(rows);
            }
            Status written = write_file_atomically(path, text);
            wipe_value(text);
            if (!written) {
                LOG_ERROR("Export write failed: {}", written.error().message());
                return fail(std::move(written).error());
            }
            return rows.size();
        };
        off_loop<Result<size_t>>(std::move(write), [transfer, shared_rows](Result<size_t>& written) {
            shared_rows->clear();
            transfer->finish();
            if (!written) {
                show_failure(*transfer, written.error());
                return;
            }
            show_message(nullptr, transfer->t("dialog.success"),
                         transfer->ctx().localization->t_arg("settings.backup_export_success", std::to_string(*written)));
        });
    });
}

// Reads and stores a JSON export or an encrypted backup off the loop. Ends with the result
// message.
void run_import(const TransferPtr& transfer, fs::path path, std::shared_ptr<WipedText> password) {
    auto repo = transfer->ctx().clipboard;
    auto analytics = transfer->ctx().analytics;
    auto progress = transfer->progress();
    transfer->start(Stage::reading_file);
    std::function<ImportOutcome()> job = [repo, analytics, path, password, progress] {
        if (password) return import_encrypted_backup_file(*repo, path, password->value(), analytics.get(), import_progress(progress));
        return import_json_backup_file(*repo, path, import_progress(progress));
    };
    const std::string_view key = password ? "settings.backup_import_success" : "settings.backup_import_json_success";
    off_loop<ImportOutcome>(std::move(job),
                            [transfer, key](ImportOutcome& outcome) { show_import_outcome(*transfer, outcome, key); });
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
    auto transfer = begin_transfer(w);
    if (!transfer) return;
    // Held across the nested loops below, so the window's state can be asked whether it is open.
    const auto hold = w.shared_from_this();
    if (!history_unlocked(w)) return;
    const std::string suggested = "clipboard_export." + std::string(format);
    auto path = choose_file(w, "Save Export", GTK_FILE_CHOOSER_ACTION_SAVE, "Save", suggested.c_str(), nullptr, nullptr);
    if (!path || !still_open(w, "export")) return;
    run_export(transfer, *path,
               format == "json" ? ExportFormat::json : format == "csv" ? ExportFormat::csv : ExportFormat::txt, nullptr);
}

void import_json_backup(SettingsWindow& w) {
    auto transfer = begin_transfer(w);
    if (!transfer) return;
    const auto hold = w.shared_from_this();
    auto path = choose_file(w, "Open JSON Backup", GTK_FILE_CHOOSER_ACTION_OPEN, "Open", nullptr, "JSON Files", "*.json");
    if (!path || !still_open(w, "import") || !w.ctx.clipboard) return;
    run_import(transfer, *path, nullptr);
}

void export_encrypted_backup(SettingsWindow& w) {
    auto transfer = begin_transfer(w);
    if (!transfer) return;
    const auto hold = w.shared_from_this();
    if (!history_unlocked(w)) return;
    std::shared_ptr<WipedText> password = ask_backup_password(w, true);
    if (!password || !still_open(w, "export")) return;
    const std::string suggested = "clipboard_" + today_local() + ".moxubackup";
    auto path = choose_file(w, "Save Encrypted Backup", GTK_FILE_CHOOSER_ACTION_SAVE, "Save", suggested.c_str(),
                            "Moxu Backup Files (*.moxubackup)", "*.moxubackup");
    if (!path || !still_open(w, "export")) return;
    run_export(transfer, *path, ExportFormat::encrypted, std::move(password));
}

void import_encrypted_backup(SettingsWindow& w) {
    auto transfer = begin_transfer(w);
    if (!transfer) return;
    const auto hold = w.shared_from_this();
    auto path = choose_file(w, "Open Encrypted Backup", GTK_FILE_CHOOSER_ACTION_OPEN, "Open", nullptr,
                            "Moxu Backup Files (*.moxubackup)", "*.moxubackup");
    if (!path || !still_open(w, "import") || !w.ctx.clipboard) return;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) {
        LOG_ERROR("Failed to read backup file: {}", ec ? ec.message() : "not a file");
        transfer->finish();
        show_failure(*transfer, Error("Failed to read backup file"));
        return;
    }
    std::shared_ptr<WipedText> password = ask_backup_password(w, false);
    if (!password || !still_open(w, "import")) return;
    run_import(transfer, *path, std::move(password));
}

}  // namespace moxu::ui::settings
