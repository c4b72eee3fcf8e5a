#include "ocr/ui/ocr_language_window.h"

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <utility>

#include "core/channels.h"
#include "core/log.h"
#include "core/runtime.h"
#include "ui/main_loop.h"
#include "ui/widgets.h"

namespace moxu::ocr_language_window {
namespace {

using ProgressPair = std::pair<uint64_t, uint64_t>;

struct WindowState {
    std::shared_ptr<OCRLanguageService> service;
    std::shared_ptr<const LocalizationManager> localization;
    std::function<void()> on_closed;

    GtkWidget* window = nullptr;
    GtkWidget* list = nullptr;
    GtkWidget* progress = nullptr;
    GtkWidget* status = nullptr;

    bool destroyed = false;
    std::set<guint> timers;  // progress timers still running

    const LocalizationManager& tr() const { return *localization; }
};

using StatePtr = std::shared_ptr<WindowState>;

struct Download {
    StatePtr state;
    MpscReceiver<ProgressPair> pairs;
    bool finished = false;
    guint timer = 0;
};

std::string widget_id(std::string_view prefix, std::string_view code) { return fmt::format("{}_{}", prefix, code); }

GtkWidget* start_label(const std::string& text) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    return label;
}

void set_status(WindowState& s, const std::string& text) {
    gtk_label_set_text(GTK_LABEL(s.status), text.c_str());
    gtk_widget_show(s.status);
}

void set_status_markup(WindowState& s, std::string_view colour, const std::string& text) {
    const std::string markup = fmt::format("<span color='{}'>{}</span>", colour, ui::markup_escape(text));
    gtk_label_set_markup(GTK_LABEL(s.status), markup.c_str());
    gtk_widget_show(s.status);
}

// Applies every waiting progress pair in order.
void drain_progress(Download& d) {
    while (auto pair = d.pairs.try_recv()) {
        const auto [downloaded, total] = *pair;
        const double fraction = total > 0 ? double(downloaded) / double(total) : 0.0;
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(d.state->progress), std::min(fraction, 1.0));
        const std::string text = fmt::format("{}%", static_cast<long long>(std::llround(fraction * 100.0)));
        gtk_progress_bar_set_text(GTK_PROGRESS_BAR(d.state->progress), text.c_str());
    }
}

OcrLanguage row_language(const WindowState& s, const EssentialLanguage& entry, bool installed) {
    const std::string code(entry.code);
    OcrLanguage language =
        ocr_language_service::language_info(code, s.service->base_url() + code + ".traineddata", entry.estimated_bytes);
    language.name = std::string(entry.name);
    language.installed = installed;
    return language;
}

void on_download_clicked(GtkButton* button, gpointer data);
void on_remove_clicked(GtkButton* button, gpointer data);

GtkWidget* build_row(WindowState& s, size_t index, bool installed) {
    const EssentialLanguage& entry = ESSENTIAL_OCR_LANGUAGES[index];
    GtkWidget* row = gtk_list_box_row_new();
    ui::set_widget_name(row, widget_id("ocr_language_row", entry.code));
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 15);
    gtk_widget_set_margin_top(box, 10);
    gtk_widget_set_margin_bottom(box, 10);
    gtk_widget_set_margin_start(box, 10);
    gtk_widget_set_margin_end(box, 10);
    gtk_container_add(GTK_CONTAINER(row), box);

    GtkWidget* flag = gtk_label_new(std::string(entry.flag).c_str());
    gtk_widget_set_size_request(flag, 30, -1);
    gtk_box_pack_start(GTK_BOX(box), flag, FALSE, FALSE, 0);

    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 5);
    GtkWidget* name = start_label({});
    ui::set_widget_name(name, widget_id("ocr_language_name", entry.code));
    gtk_label_set_markup(GTK_LABEL(name), ("<b>" + ui::markup_escape(entry.name) + "</b>").c_str());
    GtkWidget* info = start_label(fmt::format("{} • {}", entry.code, format_size(entry.estimated_bytes)));
    ui::set_widget_name(info, widget_id("ocr_language_info", entry.code));
    gtk_widget_set_opacity(info, 0.75);
    gtk_box_pack_start(GTK_BOX(texts), name, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), info, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), texts, TRUE, TRUE, 0);

    GtkWidget* button = nullptr;
    if (installed) {
        GtkWidget* mark = gtk_label_new(s.tr().t("ocr_manager.installed").c_str());
        ui::set_widget_name(mark, widget_id("ocr_installed_label", entry.code));
        gtk_widget_set_opacity(mark, 0.75);
        gtk_box_pack_start(GTK_BOX(box), mark, FALSE, FALSE, 0);
        button = gtk_button_new_with_label(s.tr().t("ocr_manager.remove_selected").c_str());
        ui::set_widget_name(button, widget_id("ocr_remove_button", entry.code));
        gtk_widget_set_size_request(button, 100, -1);
        g_signal_connect(button, "clicked", G_CALLBACK(on_remove_clicked), &s);
    } else {
        button = gtk_button_new_with_label(s.tr().t("ocr_manager.download_selected").c_str());
        ui::set_widget_name(button, widget_id("ocr_download_button", entry.code));
        gtk_widget_set_size_request(button, 120, -1);
        g_signal_connect(button, "clicked", G_CALLBACK(on_download_clicked), &s);
    }
    g_object_set_data(G_OBJECT(button), "ocr_language_index", GSIZE_TO_POINTER(index));
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    return row;
}

// The row shows the install state of now, so the next click offers what makes sense.
void rebuild_row(WindowState& s, size_t index) {
    const bool installed = s.service->is_language_installed_blocking(std::string(ESSENTIAL_OCR_LANGUAGES[index].code));
    if (GtkListBoxRow* old = gtk_list_box_get_row_at_index(GTK_LIST_BOX(s.list), static_cast<gint>(index)))
        gtk_widget_destroy(GTK_WIDGET(old));
    GtkWidget* row = build_row(s, index, installed);
    gtk_list_box_insert(GTK_LIST_BOX(s.list), row, static_cast<gint>(index));
    gtk_widget_show_all(row);
}

void load_languages(WindowState& s) {
    LOG_INFO("📋 Loading essential languages...");
    std::vector<bool> installed;
    for (const auto& entry : ESSENTIAL_OCR_LANGUAGES)
        installed.push_back(s.service->is_language_installed_blocking(std::string(entry.code)));
    for (size_t i = 0; i < ESSENTIAL_OCR_LANGUAGES.size(); ++i)
        gtk_container_add(GTK_CONTAINER(s.list), build_row(s, i, installed[i]));
    gtk_widget_show_all(s.list);
    LOG_INFO("✅ Languages loaded");
}

asio::awaitable<void> download_task(std::shared_ptr<OCRLanguageService> service, OcrLanguage language,
                                    MpscSender<ProgressPair> sender, std::function<void(Status)> done) {
    // Named: GCC 12 destroys a capturing lambda temporary inside a co_await expression twice.
    OCRLanguageService::Progress progress = [sender](uint64_t downloaded, uint64_t total) mutable {
        (void)sender.try_send(ProgressPair{downloaded, total});
    };
    Status result = co_await service->download_language(std::move(language), std::move(progress));
    done(std::move(result));
}

asio::awaitable<void> remove_task(std::shared_ptr<OCRLanguageService> service, std::string code,
                                  std::function<void(Status)> done) {
    Status result = co_await service->remove_language(std::move(code));
    done(std::move(result));
}

StatePtr shared_state(WindowState& s) {
    return *static_cast<StatePtr*>(g_object_get_data(G_OBJECT(s.window), "ocr_language_window_state"));
}

void download_selected(WindowState& s, size_t index, GtkWidget* button) {
    const EssentialLanguage& entry = ESSENTIAL_OCR_LANGUAGES[index];
    const std::string name(entry.name);
    gtk_widget_set_sensitive(button, FALSE);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(s.progress), 0.0);
    gtk_widget_show(s.progress);
    set_status(s, s.tr().t_args_ref("ocr_manager.downloading", {name}));

    auto [sender, receiver] = unbounded_channel<ProgressPair>();
    auto d = std::make_shared<Download>(Download{shared_state(s), std::move(receiver)});
    d->timer = ui::every(50, [d] {
        drain_progress(*d);
        if (!d->finished) return true;
        d->state->timers.erase(d->timer);
        return false;
    });
    s.timers.insert(d->timer);

    auto done = [d, index, name](Status result) {
        ui::idle_once([d, index, name, result = std::move(result)] {
            WindowState& st = *d->state;
            d->finished = true;
            if (st.destroyed) return;
            drain_progress(*d);
            if (!result) {
                set_status_markup(st, "red",
                                  st.tr().t_args_ref("ocr_manager.download_error", {name, result.error().message()}));
            } else {
                gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(st.progress), 1.0);
                set_status_markup(st, "green", st.tr().t_args_ref("ocr_manager.download_success", {name}));
            }
            rebuild_row(st, index);
        });
    };
    if (!Runtime::exists()) {
        done(fail("No runtime for the download"));
        return;
    }
    spawn(download_task(s.service, row_language(s, entry, false), std::move(sender), std::move(done)));
}

void remove_selected(WindowState& s, size_t index, GtkWidget* button) {
    const std::string code(ESSENTIAL_OCR_LANGUAGES[index].code);
    gtk_widget_set_sensitive(button, FALSE);
    set_status(s, s.tr().t_args_ref("ocr_manager.removing", {code}));
    StatePtr state = shared_state(s);
    auto done = [state, index, code](Status result) {
        ui::idle_once([state, index, code, result = std::move(result)] {
            WindowState& st = *state;
            if (st.destroyed) return;
            if (!result) {
                set_status_markup(st, "red", st.tr().t_args_ref("ocr_manager.generic_failed_status", {result.error().message()}));
            } else {
                set_status_markup(st, "green", st.tr().t_args_ref("ocr_manager.removed_status", {code}));
            }
            rebuild_row(st, index);
        });
    };
    if (!Runtime::exists()) {
        done(fail("No runtime for the removal"));
        return;
    }
    spawn(remove_task(s.service, code, std::move(done)));
}

size_t index_of(GtkButton* button) {
    return GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(button), "ocr_language_index"));
}

// The button goes insensitive at the click itself, so a second click cannot start a second
// transfer of the same file.
void on_download_clicked(GtkButton* button, gpointer data) {
    download_selected(*static_cast<WindowState*>(data), index_of(button), GTK_WIDGET(button));
}

void on_remove_clicked(GtkButton* button, gpointer data) {
    remove_selected(*static_cast<WindowState*>(data), index_of(button), GTK_WIDGET(button));
}

gboolean on_closed(GtkWidget*, GdkEvent*, gpointer data) {
    auto& s = *static_cast<WindowState*>(data);
    LOG_INFO("✅ OCR Language Manager window closed");
    if (s.on_closed) s.on_closed();
    return FALSE;
}

// Transfers still running finish their files and rows; only their timers and their touches of
// the window go with it.
void on_destroy(GtkWidget*, gpointer data) {
    auto& s = *static_cast<WindowState*>(data);
    s.destroyed = true;
    for (guint id : std::exchange(s.timers, {})) g_source_remove(id);
}

}  // namespace

std::string format_size(uint64_t bytes) {
    constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    if (bytes >= kGiB) return fmt::format("{:.2f} GB", double(bytes) / double(kGiB));
    if (bytes >= kMiB) return fmt::format("{:.2f} MB", double(bytes) / double(kMiB));
    if (bytes >= kKiB) return fmt::format("{:.2f} KB", double(bytes) / double(kKiB));
    return fmt::format("{} B", bytes);
}

Status open(std::shared_ptr<OCRLanguageService> service, std::shared_ptr<const LocalizationManager> localization,
            std::function<void()> on_closed_callback) {
    LOG_INFO("📥 Opening OCR Language Manager");
    if (!gdk_display_get_default()) {
        LOG_WARN("⚠️ GTK not initialized");
        return fail("GTK not initialized");
    }
    auto state = std::make_shared<WindowState>();
    state->service = std::move(service);
    state->localization = std::move(localization);
    state->on_closed = std::move(on_closed_callback);
    WindowState& s = *state;
    const LocalizationManager& tr = s.tr();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s.window = window;
    ui::set_widget_name(window, "ocr_language_window");
    gtk_window_set_title(GTK_WINDOW(window), tr.t("ocr_manager.title").c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 450);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    g_object_set_data_full(G_OBJECT(window), "ocr_language_window_state", new StatePtr(state),
                           [](gpointer p) { delete static_cast<StatePtr*>(p); });

    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_margin_top(root, 15);
    gtk_widget_set_margin_bottom(root, 15);
    gtk_widget_set_margin_start(root, 15);
    gtk_widget_set_margin_end(root, 15);
    gtk_container_add(GTK_CONTAINER(window), root);

    GtkWidget* header = start_label({});
    ui::set_widget_name(header, "ocr_header_label");
    gtk_label_set_markup(GTK_LABEL(header),
                         ("<b>" + ui::markup_escape(tr.t("ocr_manager.download_header")) + "</b>").c_str());
    gtk_box_pack_start(GTK_BOX(root), header, FALSE, FALSE, 0);
    GtkWidget* subtitle = start_label(tr.t("ocr_manager.download_subtitle"));
    ui::set_widget_name(subtitle, "ocr_subtitle_label");
    gtk_widget_set_opacity(subtitle, 0.75);
    gtk_box_pack_start(GTK_BOX(root), subtitle, FALSE, FALSE, 5);

    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
    s.list = gtk_list_box_new();
    ui::set_widget_name(s.list, "ocr_languages_list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(s.list), GTK_SELECTION_NONE);
    gtk_container_add(GTK_CONTAINER(scrolled), s.list);
    gtk_box_pack_start(GTK_BOX(root), scrolled, TRUE, TRUE, 10);

    s.progress = gtk_progress_bar_new();
    ui::set_widget_name(s.progress, "ocr_progress_bar");
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(s.progress), TRUE);
    gtk_widget_set_margin_top(s.progress, 10);
    gtk_box_pack_start(GTK_BOX(root), s.progress, FALSE, FALSE, 0);
    s.status = gtk_label_new("");
    ui::set_widget_name(s.status, "ocr_status_label");
    gtk_widget_set_margin_top(s.status, 5);
    gtk_box_pack_start(GTK_BOX(root), s.status, FALSE, FALSE, 0);

    GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
    gtk_widget_set_margin_top(footer, 10);
    GtkWidget* storage = start_label({});
    ui::set_widget_name(storage, "ocr_storage_label");
    gtk_label_set_markup(GTK_LABEL(storage),
                         ("<small>" + ui::markup_escape(tr.t("ocr_manager.storage_info")) + "</small>").c_str());
    gtk_widget_set_opacity(storage, 0.75);
    gtk_box_pack_start(GTK_BOX(footer), storage, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), footer, FALSE, FALSE, 0);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    GtkWidget* close = gtk_button_new_with_label(tr.t("dialog.close").c_str());
    ui::set_widget_name(close, "ocr_close_button");
    gtk_widget_set_size_request(close, 100, -1);
    gtk_box_pack_end(GTK_BOX(buttons), close, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root), buttons, FALSE, FALSE, 10);

    WindowState* raw = &s;
    std::weak_ptr<WindowState> weak = state;
    ui::idle_once([weak] {
        if (auto st = weak.lock(); st && !st->destroyed) load_languages(*st);
    });
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_close), window);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_closed), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);

    gtk_widget_show_all(window);
    gtk_widget_hide(s.progress);
    gtk_widget_hide(s.status);
    LOG_INFO("✅ OCR Language Manager window created and shown");
    return ok();
}

}  // namespace moxu::ocr_language_window
