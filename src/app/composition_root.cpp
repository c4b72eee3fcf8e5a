#include "app/composition_root.h"

#include <utility>

#include "core/log.h"
#include "ocr/ocr_service.h"
#include "telemetry/usage_counters.h"

namespace moxu::app {
namespace {

// Without a display there is no clipboard to watch or write; the program still runs for the
// phone link, and every clipboard access says why it failed.
class UnavailableClipboard final : public SystemClipboard {
public:
    Result<std::optional<std::string>> read_text(std::chrono::milliseconds) override { return unavailable(); }
    Result<std::optional<ClipboardImage>> read_image(std::chrono::milliseconds) override { return unavailable(); }
    Result<void> write_text(std::string, std::chrono::milliseconds) override { return unavailable(); }
    Result<void> write_image(const RgbaImage&, std::chrono::milliseconds) override { return unavailable(); }
    Result<void> clear(std::chrono::milliseconds) override { return unavailable(); }
    uint64_t change_count() const override { return 0; }
    std::optional<std::string> owner_process_name(std::chrono::milliseconds) override { return std::nullopt; }

private:
    static Error unavailable() { return Error("No display: the clipboard is unavailable"); }
};

}  // namespace

std::shared_ptr<SystemClipboard> open_desktop_clipboard() {
    auto opened = open_system_clipboard();
    if (opened) return std::shared_ptr<SystemClipboard>(std::move(*opened));
    LOG_WARN("Clipboard unavailable: {}", opened.error().message());
    return std::make_shared<UnavailableClipboard>();
}

asio::awaitable<Result<ControllerSet>> build_controllers(const UserSettings& settings,
                                                         std::shared_ptr<database::DevicesRepository> devices,
                                                         std::shared_ptr<database::ClipboardRepository> clipboard,
                                                         std::shared_ptr<database::OcrRepository> ocr_history,
                                                         std::shared_ptr<OCRLanguageService> languages,
                                                         CompositionOptions options) {
    ControllerSet set;
    // Logs "Creating CommunicationController..." and makes its two event channels.
    set.communication = std::make_shared<CommunicationController>(settings.server_port, options.socket_options);
    set.communication->set_repository(std::move(devices));

    const uint64_t max_items = settings.clipboard_history_max_items;
    set.cache = std::make_shared<ClipboardCache>(size_t(max_items));
    // A history that cannot be read leaves the cache empty; the start goes on.
    if (auto rows = clipboard->list_recent_unpinned(max_items)) set.cache->preload(*rows);

    set.system_clipboard = options.system_clipboard ? options.system_clipboard : open_desktop_clipboard();
    set.clipboard = ClipboardController::create(set.system_clipboard, max_items, options.clipboard_options);
    set.clipboard->set_repository(clipboard);

    // Proves the configuration usable before anything runs with it.
    set.ocr = OcrController::create(OcrConfig::from_settings(settings, languages->tessdata_path()));
    set.ocr->attach_repository(std::move(ocr_history));
    set.clipboard->set_ocr_controller(set.ocr);
    set.clipboard->set_auto_ocr(settings.clipboard_auto_ocr);
    OCR_CODE_MODE = settings.ocr_code_mode;
    set.clipboard->set_cache(set.cache);
    set.clipboard->set_copy_counter([] {
        if (auto counters = telemetry::AnalyticsService::instance()) counters->record_clipboard_copy();
    });
    co_return set;
}

}  // namespace moxu::app
