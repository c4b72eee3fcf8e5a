#pragma once

// Paste detection, clear after paste and paste injection.
//
// The paste monitor watches the keyboard of the whole desktop on its "paste-monitor" thread and
// reports every paste stroke (Ctrl+V, Shift+Insert; extra modifiers allowed) as one empty message.
// The relay turns each message into one clear-after-paste task, which empties the clipboard half
// a second later while the controller's clear-after-paste switch is on. The injection types
// Ctrl+V into the window that had the focus before one of our windows opened.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "clipboard/clipboard_controller.h"
#include "core/channels.h"
#include "core/result.h"
#include "platform/input_injection.h"
#include "platform/keyboard_observer.h"

namespace moxu {

struct PasteNotification {};
using PasteSender = MpscSender<PasteNotification>;
using PasteReceiver = MpscReceiver<PasteNotification>;

// The unbounded paste channel of the runtime start-up.
inline std::pair<PasteSender, PasteReceiver> paste_channel() { return unbounded_channel<PasteNotification>(); }

// Whether a key press is a paste: Ctrl+V or Shift+Insert, whatever else is held.
bool is_paste_stroke(const platform::KeyStroke& stroke);

using KeyboardObserverFactory = std::function<Result<std::unique_ptr<platform::KeyboardObserver>>(
    std::string thread_name, platform::KeyStrokeHandler handler)>;

class PasteMonitor {
public:
    PasteMonitor(PasteMonitor&&) noexcept;
    PasteMonitor& operator=(PasteMonitor&&) noexcept;
    ~PasteMonitor();

    // Starts the "paste-monitor" observer thread on the desktop's keyboard and logs
    // "PasteMonitor started". The first monitor that starts puts its sender into the process-wide
    // cell; later starts keep that first sender. When the keyboard cannot be watched it logs the
    // warning "PasteMonitor: keyboard observer failed: {error}" and detects nothing.
    static PasteMonitor start(PasteSender sender);
    // The same over another observer (tests).
    static PasteMonitor start(PasteSender sender, const KeyboardObserverFactory& factory);

    // Stops reporting at once and ends the observer thread; logs "PasteMonitor stop requested".
    // The process-wide cell lets go of this monitor's sender, so the paste channel closes and the
    // relay ends.
    void stop();
    // Whether the keyboard is being watched.
    bool is_watching() const;

    struct State;

private:
    explicit PasteMonitor(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// For each paste message, spawns one clear_after_paste_task with the controller's handles; ends
// when the channel closes.
asio::awaitable<void> paste_relay_task(PasteReceiver receiver, std::shared_ptr<ClipboardController> controller);

// Ends at once when clear-after-paste is off. Otherwise notes what the clipboard holds, waits
// the delay (500 ms) and empties the clipboard when it still holds that; then empties the last
// seen text and sends Cleared. Logs "Clipboard cleared after paste" or
// "Failed to clear clipboard after paste: {error}".
asio::awaitable<void> clear_after_paste_task(PasteClearHandles handles);

struct InjectPasteOptions {
    std::chrono::milliseconds settle{250};
    // How long to wait, after `settle`, for the previous window to become active again.
    std::chrono::milliseconds focus_wait{500};
};

// The body of the short-lived injection thread. Waits `settle`, then types Ctrl+V only when
// `previous_window` (the window active before our window opened) is active again; otherwise it
// types nothing and logs why. True when it typed.
bool inject_paste(platform::InputInjection& input, platform::WindowId previous_window,
                  InjectPasteOptions options = {});

// Starts inject_paste on a detached thread (what the history window does after it put the chosen
// entry on the clipboard and closed).
void spawn_inject_paste(std::shared_ptr<platform::InputInjection> input, platform::WindowId previous_window,
                        InjectPasteOptions options = {});

}  // namespace moxu
