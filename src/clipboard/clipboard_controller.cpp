#include "clipboard/clipboard_controller.h"

#include "clipboard/clipboard_cache.h"
#include "database/clipboard_repo.h"
#include "ocr/ocr_controller.h"

namespace moxu {

struct ClipboardController::Shared {
    std::shared_ptr<SystemClipboard> clipboard;
    BroadcastSender<ClipboardEvent> events{kClipboardEventCapacity};
};
struct ClipboardMonitor::State {};

LastTextCell::~LastTextCell() = default;
std::string LastTextCell::get() const { return {}; }
bool LastTextCell::equals(std::string_view) const { return false; }
void LastTextCell::set(std::string) {}
bool LastTextCell::restore_if(std::string_view, std::string) { return false; }

ClipboardController::ClipboardController(std::shared_ptr<SystemClipboard> clipboard, uint64_t,
                                         ClipboardControllerOptions)
    : shared_(std::make_shared<Shared>()) {
    shared_->clipboard = std::move(clipboard);
}
ClipboardController::~ClipboardController() = default;
std::shared_ptr<ClipboardController> ClipboardController::create(std::shared_ptr<SystemClipboard> clipboard,
                                                                  uint64_t max_history,
                                                                  ClipboardControllerOptions options) {
    return std::make_shared<ClipboardController>(std::move(clipboard), max_history, std::move(options));
}
void ClipboardController::set_repository(std::shared_ptr<database::ClipboardRepository>) {}
void ClipboardController::set_ocr_controller(std::shared_ptr<OcrController>) {}
void ClipboardController::set_auto_ocr(bool) {}
void ClipboardController::set_cache(std::shared_ptr<ClipboardCache>) {}
std::shared_ptr<ClipboardCache> ClipboardController::cache() const { return nullptr; }
bool ClipboardController::has_repository() const { return false; }
void ClipboardController::set_ocr_popup(ShowOcrPopup) {}
void ClipboardController::set_window_notify(std::function<void()>) {}
void ClipboardController::set_copy_counter(std::function<void()>) {}
void ClipboardController::start_monitoring() {}
void ClipboardController::stop_monitoring() {}
bool ClipboardController::is_monitoring() const { return false; }
BroadcastReceiver<ClipboardEvent> ClipboardController::subscribe() const { return shared_->events.subscribe(); }
BroadcastSender<ClipboardEvent> ClipboardController::event_sender() const { return shared_->events; }
void ClipboardController::update_auto_clear(bool, uint64_t) {}
void ClipboardController::set_clear_after_paste(bool) {}
void ClipboardController::set_blocklist(std::vector<std::string>) {}
bool ClipboardController::auto_clear_enabled() const { return false; }
uint64_t ClipboardController::auto_clear_delay_secs() const { return 10; }
bool ClipboardController::clear_after_paste() const { return false; }
std::vector<std::string> ClipboardController::blocklist() const { return {}; }
asio::awaitable<Result<void>> ClipboardController::set_clipboard(std::string) { co_return fail("not built yet"); }
asio::awaitable<Result<void>> ClipboardController::set_clipboard_with_history(std::string, std::string) {
    co_return fail("not built yet");
}
PasteClearHandles ClipboardController::paste_clear_handles() const { return {}; }
std::string ClipboardController::last_text() const { return {}; }
ClipboardMonitor ClipboardController::make_monitor() const { return ClipboardMonitor(shared_); }

ClipboardMonitor::ClipboardMonitor(std::shared_ptr<ClipboardController::Shared> shared)
    : shared_(std::move(shared)), state_(std::make_unique<State>()) {}
ClipboardMonitor::~ClipboardMonitor() = default;
ClipboardMonitor::ClipboardMonitor(ClipboardMonitor&&) noexcept = default;
ClipboardMonitor& ClipboardMonitor::operator=(ClipboardMonitor&&) noexcept = default;
asio::awaitable<void> ClipboardMonitor::run_cycle() { co_return; }
asio::awaitable<void> ClipboardMonitor::run() { co_return; }
uint64_t ClipboardMonitor::cycles() const { return 0; }
uint64_t ClipboardMonitor::clipboard_reads() const { return 0; }

asio::awaitable<void> apply_controller_settings_task(std::shared_ptr<ClipboardController>, bool, uint64_t,
                                                     std::vector<std::string>) {
    co_return;
}
uint64_t image_fingerprint(const RgbaImage&) { return 0; }

}  // namespace moxu
