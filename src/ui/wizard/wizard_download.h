#pragma once

// The setup wizard's download of OCR language data: the state shared between the main thread
// and the download thread, the thread's work, and the footer row that shows it.

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "database/settings_repository.h"
#include "ocr/ocr_language_service.h"

namespace moxu::ui::wizard {

// The smallest language data file the wizard accepts.
inline constexpr uint64_t kValidTraineddataBytes = 524288;

struct WizardDownloadState {
    std::mutex mutex;
    std::string label;                                   // code being fetched
    std::vector<std::pair<std::string, bool>> results;   // (code, valid) in choice order
    std::optional<std::string> error;
    double progress = 0.0;                               // 0.0 to 1.0
    bool active = false;
    bool done = false;
    bool success = false;
};
using DownloadStatePtr = std::shared_ptr<WizardDownloadState>;

struct DownloadEntry {
    std::string code;
    uint64_t estimated_bytes = 0;
};

struct DownloadRequest {
    std::vector<DownloadEntry> entries;
    std::shared_ptr<OCRLanguageService> service;           // its folder is the target
    std::shared_ptr<database::SettingsRepository> settings;  // the valid choices are stored here
    DownloadStatePtr state;
};

// Runs `body` on a thread of its own that nobody joins; an error when no thread could start.
using ThreadStarter = std::function<Status(std::function<void()> body)>;
Status start_detached_thread(std::function<void()> body);

// What the download button needs besides its entries.
struct DownloadContext {
    std::shared_ptr<OCRLanguageService> service;
    std::shared_ptr<database::SettingsRepository> settings;
    DownloadStatePtr state;
    ThreadStarter start_thread;               // default: start_detached_thread
    std::function<void()> started;            // the wizard makes sure its row is refreshed
    std::string downloading_label;            // the button's label while it runs
};

// True while a started download has not ended.
bool download_running(WizardDownloadState& state);

// The download button's click: nothing when no entry is chosen or a download is running;
// otherwise resets the state, greys the button and starts the thread. A thread that cannot
// start ends the run at once as failed, with the reason as its error.
void start_ocr_download(GtkWidget* button, std::vector<DownloadEntry> chosen, const DownloadContext& context);

// The thread's body: fetch, validate every chosen code, store the valid choices, publish.
void download_worker(const DownloadRequest& request);

// Fetches every chosen file that is not present and valid. `checked` receives the codes whose
// file was checked on the way (true: valid).
Status download_traineddata(const DownloadRequest& request, std::map<std::string, bool>& checked);

// A language file the wizard accepts: at least kValidTraineddataBytes long and loadable by
// Tesseract.
bool language_file_valid(const std::filesystem::path& folder, const std::string& code);

struct DownloadRow {
    GtkWidget* row = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* status = nullptr;
};

// The footer row: shows the state; false once it has shown an ended download (the timer stops).
// An ended download shows Finish again when the last page is up.
bool render_download_row(WizardDownloadState& state, const DownloadRow& row, GtkWidget* finish, bool last_page);

// The footer row's widgets (hidden until a download starts).
DownloadRow build_download_row();

}  // namespace moxu::ui::wizard
