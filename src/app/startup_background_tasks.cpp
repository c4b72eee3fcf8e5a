#include "app/startup_background_tasks.h"

#include <system_error>

#include "core/log.h"

namespace moxu::app {

asio::awaitable<void> ensure_english_traineddata_task(std::shared_ptr<OCRLanguageService> languages) {
    if (co_await languages->is_language_installed("eng")) {
        LOG_INFO("English traineddata already installed");
        co_return;
    }
    std::error_code ec;
    const bool present = std::filesystem::is_regular_file(languages->tessdata_path() / "eng.traineddata", ec);
    if (present) {
        LOG_INFO("English traineddata already present - recording it");
    } else {
        LOG_INFO("English not found - downloading automatically...");
    }
    // The service's own path: a present file only gets its row; a download lands under a
    // temporary name and is renamed only when complete.
    Status fetched = co_await languages->download_language_silent("eng");
    if (!fetched) {
        LOG_WARN("Failed to auto-download English: {}", fetched.error().render());
    } else if (!present) {
        LOG_INFO("English traineddata downloaded successfully");
    }
}

}  // namespace moxu::app
