#include "ui/wizard/wizard_download.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "ocr/ocr_service.h"
#include "ui/widgets.h"

namespace moxu::ui::wizard {
namespace fs = std::filesystem;

namespace {

fs::path language_file(const fs::path& folder, const std::string& code) { return folder / (code + ".traineddata"); }

bool large_enough(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return !ec && size >= kValidTraineddataBytes;
}

void set_progress(WizardDownloadState& state, double progress) {
    std::lock_guard lock(state.mutex);
    state.progress = std::clamp(progress, 0.0, 1.0);
}

}  // namespace

Status start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return fail(Error(e.what(), e.code().value()));
    }
    return ok();
}

bool download_running(WizardDownloadState& state) {
    std::lock_guard lock(state.mutex);
    return state.active && !state.done;
}

bool language_file_valid(const fs::path& folder, const std::string& code) {
    if (!is_valid_language_code(code) || !large_enough(language_file(folder, code))) return false;
    return static_cast<bool>(check_language_data(folder, code));
}

void start_ocr_download(GtkWidget* button, std::vector<DownloadEntry> chosen, const DownloadContext& context) {
    if (chosen.empty() || !context.state) return;
    // One run at a time: a page rebuilt while a run goes on must not start a second writer.
    if (download_running(*context.state)) return;
    {
        std::lock_guard lock(context.state->mutex);
        context.state->active = true;
        context.state->done = false;
        context.state->success = false;
        context.state->progress = 0.0;
        context.state->error.reset();
        context.state->results.clear();
    }
    if (button) {
        gtk_widget_set_sensitive(button, FALSE);
        gtk_button_set_label(GTK_BUTTON(button), context.downloading_label.c_str());
    }
    if (context.started) context.started();

    DownloadRequest request{std::move(chosen), context.service, context.settings, context.state};
    const ThreadStarter& start = context.start_thread ? context.start_thread : ThreadStarter(start_detached_thread);
    Status started = start([request] { download_worker(request); });
    if (!started) {
        LOG_WARN("OCR download: cannot start the download thread: {}", started.error().message());
        std::lock_guard lock(context.state->mutex);
        context.state->done = true;
        context.state->success = false;
        context.state->error = "Cannot start the download: " + started.error().message();
    }
}

Status download_traineddata(const DownloadRequest& request, std::map<std::string, bool>& checked) {
    const auto& service = *request.service;
    const fs::path& folder = service.tessdata_path();
    MOXU_TRY(service.ensure_tessdata_dir_blocking());
    const double n = double(request.entries.size());
    for (size_t i = 0; i < request.entries.size(); ++i) {
        const DownloadEntry& entry = request.entries[i];
        {
            std::lock_guard lock(request.state->mutex);
            request.state->label = entry.code;
            request.state->progress = double(i) / n;
        }
        const fs::path target = language_file(folder, entry.code);
        std::error_code ec;
        if (fs::exists(target, ec)) {
            if (language_file_valid(folder, entry.code)) {
                checked[entry.code] = true;
                set_progress(*request.state, double(i + 1) / n);
                continue;
            }
            // Cut short or not language data: it counts as missing and is fetched again.
            LOG_WARN("OCR download: '{}' is present but unusable, fetching it again", entry.code);
            if (Status removed = service.remove_language_blocking(entry.code); !removed)
                return fail(Error(fmt::format("{} for {}", removed.error().message(), entry.code)));
        }
        OcrLanguage language = ocr_language_service::language_info(entry.code, "", entry.estimated_bytes);
        const auto state = request.state;
        auto progress = [state, i, n](uint64_t downloaded, uint64_t total) {
            const double f = total == 0 ? 0.0 : std::min(1.0, double(downloaded) / double(total));
            set_progress(*state, (double(i) + f) / n);
        };
        // The service installs only a complete file that Tesseract loads.
        if (Status fetched = service.download_language_blocking(language, progress); !fetched)
            return fail(Error(fmt::format("{} for {}", fetched.error().message(), entry.code)));
        checked[entry.code] = true;
        set_progress(*request.state, double(i + 1) / n);
    }
    return ok();
}

void download_worker(const DownloadRequest& request) {
    std::map<std::string, bool> checked;
    Status fetched = download_traineddata(request, checked);
    if (!fetched) LOG_WARN("OCR download failed: {}", fetched.error().message());

    const fs::path& folder = request.service->tessdata_path();
    std::vector<std::pair<std::string, bool>> results;
    std::vector<std::string> valid_codes;
    for (const DownloadEntry& entry : request.entries) {
        auto seen = checked.find(entry.code);
        const bool valid = seen != checked.end() ? seen->second : language_file_valid(folder, entry.code);
        if (valid) {
            LOG_INFO("OCR validation: '{}' OK", entry.code);
            valid_codes.push_back(entry.code);
        } else {
            LOG_WARN("OCR validation: '{}' missing or too small", entry.code);
        }
        results.emplace_back(entry.code, valid);
    }
    // Only languages the OCR can really use become the defaults, the first two in choice order.
    if (request.settings) {
        if (!valid_codes.empty()) (void)request.settings->set("ocr_default_language", valid_codes[0]);
        if (valid_codes.size() >= 2) (void)request.settings->set("ocr_secondary_language", valid_codes[1]);
    }

    std::lock_guard lock(request.state->mutex);
    request.state->done = true;
    request.state->success = static_cast<bool>(fetched);
    request.state->results = std::move(results);
    if (!fetched) request.state->error = fetched.error().message();
}

DownloadRow build_download_row() {
    DownloadRow row;
    row.row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_style_context_add_class(gtk_widget_get_style_context(row.row), "wiz-dl-row");
    set_widget_name(row.row, "wizard_download_row");
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), "<span foreground='#00e5ff' size='small' weight='bold'>OCR</span>");
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "wiz-dl-label");
    gtk_box_pack_start(GTK_BOX(row.row), label, FALSE, FALSE, 0);
    row.bar = gtk_progress_bar_new();
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(row.bar), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(row.bar), "wiz-bar");
    set_widget_name(row.bar, "wizard_download_bar");
    gtk_box_pack_start(GTK_BOX(row.row), row.bar, TRUE, TRUE, 0);
    row.status = gtk_label_new(nullptr);
    gtk_widget_set_halign(row.status, GTK_ALIGN_END);
    gtk_label_set_width_chars(GTK_LABEL(row.status), 30);
    gtk_style_context_add_class(gtk_widget_get_style_context(row.status), "wiz-dl-status");
    set_widget_name(row.status, "wizard_download_status");
    gtk_box_pack_start(GTK_BOX(row.row), row.status, FALSE, FALSE, 0);
    gtk_widget_show_all(row.row);
    gtk_widget_set_no_show_all(row.row, TRUE);
    gtk_widget_hide(row.row);
    return row;
}

bool render_download_row(WizardDownloadState& state, const DownloadRow& row, GtkWidget* finish, bool last_page) {
    std::lock_guard lock(state.mutex);
    if (!state.active) {
        gtk_widget_hide(row.row);
        return true;
    }
    gtk_widget_show(row.row);
    gtk_widget_hide(finish);
    const auto status = [&](const std::string& markup) { gtk_label_set_markup(GTK_LABEL(row.status), markup.c_str()); };
    if (!state.done) {
        const double progress = std::clamp(state.progress, 0.0, 1.0);
        const int percent = std::min(100, int(std::floor(progress * 100.0)));
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(row.bar), progress);
        const std::string text = state.label + "  " + std::to_string(percent) + "%";
        gtk_progress_bar_set_text(GTK_PROGRESS_BAR(row.bar), text.c_str());
        status("<span foreground='#00e5ff' size='small'>Downloading...</span>");
        return true;
    }
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(row.bar), 1.0);
    std::vector<std::string> invalid;
    for (const auto& [code, valid] : state.results)
        if (!valid) invalid.push_back(code);
    if (state.success && invalid.empty()) {
        gtk_progress_bar_set_text(GTK_PROGRESS_BAR(row.bar), "Complete");
        status("<span foreground='#00ff88' size='small' weight='bold'>All models ready</span>");
    } else if (state.success) {
        std::string joined;
        for (const auto& code : invalid) joined += (joined.empty() ? "" : ", ") + code;
        gtk_progress_bar_set_text(GTK_PROGRESS_BAR(row.bar), "Done (warnings)");
        status("<span foreground='#ffaa00' size='small'>Validation issues: " + markup_escape(joined) + "</span>");
    } else {
        gtk_progress_bar_set_text(GTK_PROGRESS_BAR(row.bar), "Error");
        status("<span foreground='#ff2d55' size='small'>Error: " + markup_escape(state.error.value_or("unknown")) +
               "</span>");
    }
    if (last_page) gtk_widget_show(finish);
    return false;
}

}  // namespace moxu::ui::wizard
