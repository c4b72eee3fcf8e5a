#include "clipboard/paste_monitor.h"

#include <array>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"

namespace moxu {
namespace {

constexpr uint32_t kKeypadInsert = 0xff9e;  // Insert on the keypad with NumLock off

// The paste channel's sending end as the keyboard thread reaches it. The first monitor puts its
// sender here; a later one replaces it only when nobody receives from the kept one any more.
// The monitor that put it there takes it out when it stops, so the channel closes and the relay
// ends with it.
std::mutex g_sender_mutex;
std::optional<PasteSender> g_sender;
uint64_t g_sender_owner = 0;  // which monitor's sender the cell holds
std::atomic<uint64_t> g_next_monitor{1};

void install_sender(PasteSender sender, uint64_t monitor) {
    std::lock_guard lock(g_sender_mutex);
    if (g_sender && !g_sender->is_closed()) return;
    g_sender.emplace(std::move(sender));
    g_sender_owner = monitor;
}

void remove_sender(uint64_t monitor) {
    std::optional<PasteSender> gone;
    std::lock_guard lock(g_sender_mutex);
    if (g_sender_owner != monitor) return;
    gone = std::move(g_sender);
    g_sender.reset();
    g_sender_owner = 0;
}

void report_paste() {
    std::lock_guard lock(g_sender_mutex);
    // Unbounded: never full; a closed channel drops the message.
    if (g_sender) g_sender->try_send(PasteNotification{});
}

std::string error_text(const Error& e) { return e.message(); }

}  // namespace

bool is_paste_stroke(const platform::KeyStroke& stroke) {
    if (stroke.keysym == 'v' && (stroke.modifiers & platform::kModControl)) return true;
    if ((stroke.keysym == platform::key::insert || stroke.keysym == kKeypadInsert) &&
        (stroke.modifiers & platform::kModShift))
        return true;
    return false;
}

struct PasteMonitor::State {
    uint64_t id = g_next_monitor.fetch_add(1);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::unique_ptr<platform::KeyboardObserver> observer;  // guarded by mutex
};

PasteMonitor::PasteMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}
PasteMonitor::PasteMonitor(PasteMonitor&&) noexcept = default;
PasteMonitor& PasteMonitor::operator=(PasteMonitor&&) noexcept = default;
PasteMonitor::~PasteMonitor() = default;

PasteMonitor PasteMonitor::start(PasteSender sender) {
    return start(std::move(sender), [](std::string name, platform::KeyStrokeHandler handler) {
        return platform::start_keyboard_observer(std::move(name), std::move(handler));
    });
}

PasteMonitor PasteMonitor::start(PasteSender sender, const KeyboardObserverFactory& factory) {
    auto state = std::make_shared<State>();
    install_sender(std::move(sender), state->id);
    std::shared_ptr<std::atomic<bool>> stop = state->stop;
    // Runs on the observer's thread for every key press: two comparisons and one queue push.
    auto handler = [stop](const platform::KeyStroke& stroke) {
        if (stop->load(std::memory_order_relaxed)) return;
        if (is_paste_stroke(stroke)) report_paste();
    };
    auto observer = factory("paste-monitor", std::move(handler));
    if (!observer) {
        LOG_WARN("PasteMonitor: keyboard observer failed: {}", error_text(observer.error()));
    } else {
        std::lock_guard lock(state->mutex);
        state->observer = std::move(*observer);
        LOG_INFO("PasteMonitor: keyboard observer installed");
    }
    LOG_INFO("PasteMonitor started");
    return PasteMonitor(std::move(state));
}

void PasteMonitor::stop() {
    if (!state_) return;
    state_->stop->store(true);
    LOG_INFO("PasteMonitor stop requested");
    std::unique_ptr<platform::KeyboardObserver> observer;
    {
        std::lock_guard lock(state_->mutex);
        observer = std::move(state_->observer);
    }
    if (observer) {
        // Ends the observer's thread; it only waits for its next event check.
        observer.reset();
        LOG_INFO("PasteMonitor: keyboard observer removed");
    }
    remove_sender(state_->id);
}

bool PasteMonitor::is_watching() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->observer != nullptr && !state_->stop->load();
}

asio::awaitable<void> paste_relay_task(PasteReceiver receiver, std::shared_ptr<ClipboardController> controller) {
    for (;;) {
        auto message = co_await receiver.recv();
        if (!message) co_return;
        spawn(clear_after_paste_task(controller->paste_clear_handles()));
    }
}

namespace {

asio::awaitable<ClipboardSnapshot> snapshot_clipboard(SystemClipboard* clipboard) {
    ClipboardSnapshot snap;
    snap.change_count = clipboard->change_count();
    auto job = [clipboard] { return clipboard->read_text(); };
    auto text = co_await spawn_blocking(job);
    if (text) snap.text = std::move(*text);
    co_return snap;
}

}  // namespace

asio::awaitable<void> clear_after_paste_task(PasteClearHandles handles) {
    if (!handles.clear_after_paste || !handles.clear_after_paste->get()) co_return;
    SystemClipboard* clipboard = handles.clipboard.get();
    // What was pasted: only that is emptied. A text copied before the delay ends stays.
    const ClipboardSnapshot pasted = co_await snapshot_clipboard(clipboard);
    co_await sleep_for(handles.delay);
    const ClipboardSnapshot now = co_await snapshot_clipboard(clipboard);
    if (now.change_count != pasted.change_count || now.text != pasted.text) {
        LOG_INFO("Clipboard changed since the paste - left as it is");
        co_return;
    }
    auto job = [clipboard] { return clipboard->clear(); };
    auto cleared = co_await spawn_blocking(job);
    if (!cleared) {
        LOG_WARN("Failed to clear clipboard after paste: {}", error_text(cleared.error()));
        co_return;
    }
    handles.last_text->clear();
    handles.event_sender.send(ClipboardEvent::cleared());
    LOG_INFO("Clipboard cleared after paste");
}

bool inject_paste(platform::InputInjection& input, platform::WindowId previous_window, InjectPasteOptions options) {
    std::this_thread::sleep_for(options.settle);
    if (previous_window == 0) {
        LOG_INFO("Paste not injected: no window was active before ours opened");
        return false;
    }
    // The window manager may take a moment to give the focus back.
    const auto deadline = std::chrono::steady_clock::now() + options.focus_wait;
    for (;;) {
        const auto active = input.active_window();
        if (active && *active == previous_window) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_INFO("Paste not injected: the window that was active before ours is not active again");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::array<platform::KeyInput, 4> keys = {platform::KeyInput{platform::key::control_l, true},
                                                    platform::KeyInput{'v', true}, platform::KeyInput{'v', false},
                                                    platform::KeyInput{platform::key::control_l, false}};
    auto sent = input.send_keys(keys);
    if (!sent) {
        LOG_WARN("Paste injection failed: {}", error_text(sent.error()));
        return false;
    }
    return true;
}

void spawn_inject_paste(std::shared_ptr<platform::InputInjection> input, platform::WindowId previous_window,
                        InjectPasteOptions options) {
    if (!input) return;
    try {
        std::thread([input = std::move(input), previous_window, options] {
            inject_paste(*input, previous_window, options);
        }).detach();
    } catch (const std::system_error& e) {
        LOG_WARN("Paste not injected: cannot start its thread: {}", e.what());
    }
}

}  // namespace moxu
