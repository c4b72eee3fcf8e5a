#pragma once

// The tray: the notification-area icon, its menu and the reaction to clicks and rebuild
// requests. It lives on the GTK main thread and is driven by that thread's GLib main context,
// which the app loop pumps; it meets the rest of the program only through the command channel
// (out) and the rebuild channel (in).

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/rgba_image.h"
#include "core/tray_command.h"
#include "localization/localization_manager.h"
#include "platform/notifications.h"
#include "platform/shell_open.h"
#include "platform/tray_icon.h"
#include "ui/tray_menu.h"

struct _GMainContext;

namespace moxu::ui {

struct TrayInputs {
    TrayCommandSender commands;
    RebuildReceiver rebuilds;
    std::shared_ptr<const LocalizationManager> localization;
    std::shared_ptr<const TrayMenuDataLoader> loader;  // may be empty: the menu uses its defaults
    // Adds 1 to a usage counter; the composition root wires the usage-counter service here when
    // it exists, and leaves it empty otherwise.
    std::function<void(std::string_view counter)> add_usage_counter;
    // Opens what a smart action's text names (a web or e-mail address).
    std::function<Status(std::string_view target)> open_target = platform::open_clipboard_target;
    // The desktop notification shown when the tray cannot be set up, or when no panel has shown
    // the icon `no_tray_notice_after` after the start; none when empty.
    std::function<Status(std::string_view title, std::string_view body)> notify = show_notification;
    // Whether the app loop runs this thread's main context, where the icon lives and answers
    // the panel (it does while GTK is up); without it no panel could ever show the icon.
    bool main_context_served = true;
    // How long a panel may take to come up (an autostart entry often starts before it) before
    // the user is told that no tray shows the icon.
    std::chrono::milliseconds no_tray_notice_after{10000};
};

using Clock = std::chrono::steady_clock;

// When the loop calls the handler next.
struct WakeUp {
    bool poll = false;          // again at once (within a few milliseconds)
    Clock::time_point wait_until;  // otherwise at this instant, or at the next event
};

// Everything the tray owns while it runs.
struct TrayState {
    TrayState(TrayCommandSender commands_end, RebuildReceiver rebuilds_end)
        : commands(std::move(commands_end)), rebuilds(std::move(rebuilds_end)) {}

    TrayCommandSender commands;
    RebuildReceiver rebuilds;
    std::shared_ptr<const LocalizationManager> localization;
    std::shared_ptr<const TrayMenuDataLoader> loader;
    std::function<void(std::string_view)> add_usage_counter;
    std::function<Status(std::string_view)> open_target;
    std::unique_ptr<platform::TrayIcon> icon;
    TrayMenu menu;
    std::vector<SmartActionEntry> smart_actions;
    ThumbnailCache thumbnails;
    Clock::time_point last_left_click;
    std::chrono::milliseconds left_click_debounce{500};
    std::optional<Clock::time_point> fast_poll_until;
    size_t rebuilds_done = 0;
};

// The icon's artwork at every size offered to panels (16 to 64 pixels); when the embedded
// 32-pixel icon cannot be used, the drawn page alone.
std::vector<RgbaImage> tray_icon_images();

// One look at the rebuild channel, the icon's clicks and the menu's clicks; sets when to look
// again. Never fails.
void handle_tray_event(TrayState& state, WakeUp& wake);

// The running tray: keeps the icon and the handler's timer on the main context alive.
class Tray {
public:
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    // Null once a panic in the handler has ended the tray.
    TrayState* state() { return state_.get(); }

private:
    friend Result<std::unique_ptr<Tray>> tray_thread_main(TrayInputs inputs);
    Tray() = default;
    void on_icon_event();
    void run_handler();
    void arm(std::chrono::milliseconds delay);

    void on_shown(std::string_view backend);
    void tell_no_tray();

    std::unique_ptr<TrayState> state_;
    ::_GMainContext* context_ = nullptr;  // the thread-default context at set-up
    unsigned int source_id_ = 0;
    unsigned int notice_source_id_ = 0;
    bool immediate_ = false;
    bool ever_shown_ = false;
    std::function<Status(std::string_view, std::string_view)> notify_;
};

// Sets the tray up on the calling thread's main context: icon, first menu, handler timer. The
// icon shows once a panel takes it, which may be later.
// Errors: the menu builder's, or "Failed to create tray icon" with the cause.
Result<std::unique_ptr<Tray>> tray_thread_main(TrayInputs inputs);

// tray_thread_main with every failure and exception kept inside: reported in the log, in
// "tray-thread-error.log" and by a desktop notification; then null, and the program goes on
// without a tray (the command sender and rebuild receiver are dropped).
std::unique_ptr<Tray> run_tray_thread(TrayInputs inputs);

// "Tray event loop thread failed: " + failure + line break into "tray-thread-error.log".
void write_tray_thread_error_log(std::string_view failure);

// The embedded icon decoded, or the drawn page icon (with a warning) when it cannot be used.
RgbaImage load_tray_icon_image(std::span<const uint8_t> png);
// The 32 x 32 blue page drawn at run time.
RgbaImage generated_tray_icon();

// The tray's reaction to the phone connecting or leaving: only log lines.
asio::awaitable<void> update_tray_connection_state(bool connected);

}  // namespace moxu::ui
