#include "clipboard/paste_monitor.h"

namespace moxu {

struct PasteMonitor::State {};

bool is_paste_stroke(const platform::KeyStroke&) { return false; }
PasteMonitor::PasteMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}
PasteMonitor::PasteMonitor(PasteMonitor&&) noexcept = default;
PasteMonitor& PasteMonitor::operator=(PasteMonitor&&) noexcept = default;
PasteMonitor::~PasteMonitor() = default;
PasteMonitor PasteMonitor::start(PasteSender sender) {
    return start(std::move(sender), platform::start_keyboard_observer);
}
PasteMonitor PasteMonitor::start(PasteSender, const KeyboardObserverFactory&) {
    return PasteMonitor(std::make_shared<State>());
}
void PasteMonitor::stop() {}
bool PasteMonitor::is_watching() const { return false; }
asio::awaitable<void> paste_relay_task(PasteReceiver, std::shared_ptr<ClipboardController>) { co_return; }
asio::awaitable<void> clear_after_paste_task(PasteClearHandles) { co_return; }
bool inject_paste(platform::InputInjection&, platform::WindowId, InjectPasteOptions) { return false; }
void spawn_inject_paste(std::shared_ptr<platform::InputInjection>, platform::WindowId, InjectPasteOptions) {}

}  // namespace moxu
