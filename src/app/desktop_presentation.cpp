#include "app/desktop_presentation.h"

// GCC 12 pairs Asio's coroutine-frame recycling allocator (which falls back to ::operator new)
// with the frame's own operator delete and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app_event_loop.h"
#include "app/automation_windows.h"
#include "app/command_handler.h"
#include "app/desktop_capture_overlay.h"
#include "app/feature_windows.h"
#include "app/history_windows.h"
#include "app/hotkeys.h"
#include "app/local_input_poll.h"
#include "app/runtime_text_services.h"
#include "app/settings_windows.h"
#include "app/startup_platform_init.h"
#include "app/wayland_notice.h"
#include "automation/ui/automation_runner.h"
#include "capture/process_capture.h"
#include "clipboard/clipboard_controller.h"
#include "clipboard/ui/clipboard_window.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/tray_command.h"
#include "ocr/ui/ocr_loading_window.h"
#include "platform/desktop_session.h"
#include "platform/input_injection.h"
#include "platform/notifications.h"
#include "platform/shell_open.h"
#include "security/password_lock.h"
#include "telemetry/usage_counters.h"
#include "ui/dialogs.h"
#include "ui/tray.h"
#include "ui/tray_menu.h"

namespace moxu::app {
namespace {

void add_usage_counter(std::string_view counter) {
    auto analytics = telemetry::AnalyticsService::instance();
    if (!analytics || !analytics->repository()) return;
    if (Status added = analytics->repository()->add_to_counter(counter, 1); !added)
        LOG_WARN("Usage counter {} not updated: {}", counter, added.error().message());
}

// Without an injector the window still copies; it only cannot paste into the window before it.
std::shared_ptr<platform::InputInjection> open_input_injection() {
    auto input = platform::create_input_injection();
    if (input) return std::shared_ptr<platform::InputInjection>(std::move(*input));
    LOG_WARN("Input injection unavailable: {}", input.error().message());
    return nullptr;
}

capture::CaptureMode capture_mode(CaptureMode mode) {
    switch (mode) {
        case CaptureMode::None: return capture::CaptureMode::None;
        case CaptureMode::Save: return capture::CaptureMode::Save;
        case CaptureMode::Copy: return capture::CaptureMode::Copy;
        case CaptureMode::Ocr: return capture::CaptureMode::Ocr;
    }
    return capture::CaptureMode::None;
}

capture::CaptureSource capture_source(std::string_view source) {
    if (source == capture::capture_source_name(capture::CaptureSource::Hotkey)) return capture::CaptureSource::Hotkey;
    if (source == capture::capture_source_name(capture::CaptureSource::Console)) return capture::CaptureSource::Console;
    return capture::CaptureSource::TrayMenu;
}

asio::awaitable<void> process_confirmed_capture(std::shared_ptr<const capture::CaptureServices> services,
                                                CaptureResult result, capture::CaptureSource source) {
    capture::process_capture::run(*services, result.image, capture_mode(result.mode), source);
    co_return;
}

// The OCR progress popup for as long as the open-capture flow recognizes text.
class PopupProgress final : public OcrProgress {
public:
    PopupProgress() : popup_(ocr_loading_window::show_shared()) {}
    void finish() override { popup_.reset(); }

private:
    std::shared_ptr<void> popup_;
};

ClipboardHooks clipboard_hooks(const std::shared_ptr<ClipboardController>& controller) {
    ClipboardHooks hooks;
    hooks.set_clipboard = [controller](std::string text) { return controller->set_clipboard(std::move(text)); };
    hooks.set_clipboard_with_history = [controller](std::string text, std::string_view source) {
        return controller->set_clipboard_with_history(std::move(text), std::string(source));
    };
    hooks.cache = [controller] { return controller->cache(); };
    hooks.start_ocr_progress = [] { return std::make_unique<PopupProgress>(); };
    return hooks;
}

// What the loop's hooks reach; one per run of the loop.
struct Desktop {
    Desktop(std::pair<TrayCommandSender, TrayCommandReceiver> commands_channel,
            std::pair<RebuildSender, RebuildReceiver> rebuild_channel)
        : command_sender(std::move(commands_channel.first)),
          command_receiver(std::move(commands_channel.second)),
          rebuild_sender(std::move(rebuild_channel.first)),
          rebuild_receiver(std::move(rebuild_channel.second)) {}

    TrayCommandSender command_sender;
    TrayCommandReceiver command_receiver;
    RebuildSender rebuild_sender;
    std::optional<RebuildReceiver> rebuild_receiver;  // handed to the tray when it starts
    std::unique_ptr<ui::Tray> tray;
    std::unique_ptr<HotkeyService> hotkeys;
    std::shared_ptr<database::SettingsRepository> settings;
    // Replays from the capture overlay's automation toolbar; stopped when the loop ends.
    std::shared_ptr<AutomationRunner> automation = std::make_shared<AutomationRunner>();
    std::optional<CommandServices> commands;
};

CommandServices command_services(PersistenceContext& p, RuntimeServices& s, Desktop& desktop) {
    const Repositories& repos = p.repositories;
    RebuildSender rebuild = desktop.rebuild_sender;
    auto input = open_input_injection();

    HistoryWindowServices history;
    history.clipboard.clipboard = repos.clipboard;
    history.clipboard.settings = repos.settings;
    history.clipboard.themes = p.theme_manager;
    history.clipboard.list_limit = size_t(p.clipboard_window_max_items);
    history.clipboard.localization = p.localization;
    history.clipboard.request_menu_rebuild = [rebuild]() mutable { request_rebuild(rebuild); };
    if (auto analytics = telemetry::AnalyticsService::instance()) history.clipboard.analytics = analytics->repository();
    history.clipboard.set_clipboard = clipboard_writer(s.clipboard);
    history.clipboard.inject_paste = paste_injector(input);
    history.clipboard.active_window = active_window_reader(input);
    history.clipboard.send_to_phone = phone_sender(s.communication);
    // The clipboard's text names what to open; only web and e-mail addresses get through.
    history.clipboard.shell_open = [](const std::string& target) { return platform::open_clipboard_target(target); };
    history.captures = repos.captures;
    history.themes = p.theme_manager;
    history.localization = p.localization;
    history.system_clipboard = s.system_clipboard;

    auto captures = std::make_shared<capture::CaptureServices>(capture::CaptureServices{
        .captures = repos.capture_store,
        .communication = s.communication,
        .ocr = s.ocr,
        .clipboard = s.clipboard,
        .system_clipboard = s.system_clipboard,
        .rebuild = rebuild,
        .settings = repos.settings,
    });
    captures->env.show_ocr_popup = ocr_loading_window::show_shared;
    DesktopOverlayServices overlay;
    overlay.clipboard = s.system_clipboard;
    overlay.settings = repos.settings;
    overlay.automation = desktop.automation;
    overlay.process_capture = [captures = std::shared_ptr<const capture::CaptureServices>(std::move(captures))](
                                  CaptureResult result, std::string_view source) {
        return process_confirmed_capture(captures, std::move(result), capture_source(source));
    };

    ui::settings::SettingsWindowContext settings;
    settings.settings = repos.settings;
    settings.clipboard = repos.clipboard;
    settings.localization = p.localization;
    settings.themes = p.theme_manager;
    settings.ocr_languages = s.ocr_languages;
    settings.controller = s.clipboard;
    settings.analytics = history.clipboard.analytics;
    settings.rebuild = rebuild;

    return CommandServices{
        .settings = repos.settings,
        .captures = repos.captures,
        .localization = p.localization,
        .rebuild = std::move(rebuild),
        .windows = with_pairing_and_about_windows(
            PairingAboutServices{p.localization, p.theme_manager, repos.settings, s.communication},
            with_settings_window(std::move(settings),
                                 with_history_windows(std::move(history), with_automation_editor(unavailable_windows())))),
        .overlay = desktop_capture_overlay(std::move(overlay)),
        .text = runtime_text_services(s.ocr, s.communication, clipboard_hooks(s.clipboard)),
        .interaction = desktop_user_interaction(p.localization, [&s] { return s.qr_code_file; }),
        .capture_max_in_window = p.settings.capture_max_in_window,
        .gtk_ready = gtk_initialized(),
    };
}

ui::TrayInputs tray_inputs(PersistenceContext& p, Desktop& desktop) {
    const Repositories& repos = p.repositories;
    ui::TrayInputs inputs{desktop.command_sender, std::move(*desktop.rebuild_receiver), p.localization, nullptr, nullptr};
    desktop.rebuild_receiver.reset();
    inputs.loader = std::make_shared<const ui::TrayMenuDataLoader>(ui::make_tray_menu_data_loader(
        *repos.clipboard, *repos.captures, *repos.settings, [] { return TRAY_UNLOCKED.load(); }));
    inputs.add_usage_counter = add_usage_counter;
    // The icon lives on this thread's main context, which the loop runs only while GTK is up.
    inputs.main_context_served = gtk_initialized();
    return inputs;
}

TrayHandle start_tray(PersistenceContext& p, Desktop& desktop) {
    // On this thread's main context, which the loop's GTK pump drives: GTK stays on one thread.
    desktop.tray = ui::run_tray_thread(tray_inputs(p, desktop));
    TrayHandle handle;
    RebuildSender rebuild = desktop.rebuild_sender;
    handle.request_rebuild = [rebuild]() mutable { request_rebuild(rebuild); };
    handle.connection_state = [](bool connected) { spawn(ui::update_tray_connection_state(connected)); };
    return handle;
}

asio::awaitable<bool> poll_desktop_input(Desktop& desktop) {
    LocalInputContext context{desktop.command_receiver, desktop.hotkeys.get(), *desktop.commands};
    co_return co_await poll_local_input(context);
}

}  // namespace

asio::awaitable<Status> run_desktop_presentation(PersistenceContext& persistence, RuntimeServices& services) {
    Desktop desktop(make_tray_command_channel(), make_rebuild_channel());
    desktop.settings = persistence.repositories.settings;
    desktop.commands.emplace(command_services(persistence, services, desktop));
    // The history window reads its lists again whenever the controller stores an entry.
    services.clipboard->set_window_notify(clipboard_window_notify);
    // Copies the history cannot keep (a full disk) are told once, and once more when it can again.
    services.clipboard->set_storage_notice(storage_notifications(persistence.localization));
    // Message boxes answer in the interface's language, whatever the system's is.
    if (persistence.localization) {
        ui::set_dialog_texts([localization = persistence.localization](std::string_view key) {
            return localization->t(key);
        });
    }

    PresentationHooks hooks;
    CommandServices& commands = *desktop.commands;
    hooks.show_connection_window = [&commands](bool connected) {
        return commands.windows->show_connection_window(connected);
    };
    hooks.start_tray = [&persistence, &desktop] { return start_tray(persistence, desktop); };
    hooks.init_hotkeys = [&desktop, &persistence](const UserSettings& settings) {
        desktop.hotkeys = HotkeyService::init(settings);
        // Under Wayland the user hears once what this desktop leaves out.
        const platform::DesktopSession session = platform::desktop_session();
        if (session.wayland() && persistence.localization) {
            WaylandLimits limits;
            limits.hotkeys = desktop.hotkeys && desktop.hotkeys->has_manager();
            limits.screenshot = session.screenshot_portal;
            announce_wayland_session(session, limits, *persistence.localization,
                                     [](const std::string& title, const std::string& body) {
                                         if (auto shown = show_notification(title, body); !shown)
                                             LOG_WARN("{}", shown.error().render());
                                     });
        }
    };
    hooks.reload_hotkeys = [&desktop] {
        if (!desktop.hotkeys) return;
        const std::string before = desktop.hotkeys->registered().signature;
        desktop.hotkeys->reload_if_changed(*desktop.settings);
        // The menu names the shortcuts beside its entries.
        if (desktop.hotkeys->registered().signature != before) request_rebuild(desktop.rebuild_sender);
    };
    hooks.release_hotkeys = [&desktop] { desktop.hotkeys.reset(); };
    hooks.poll_local_input = [&desktop] { return poll_desktop_input(desktop); };

    Status outcome = co_await run_app_event_loop(persistence, services, std::move(hooks));

    services.clipboard->set_window_notify(nullptr);
    services.clipboard->set_storage_notice(nullptr);
    // A replay still running stops before its next image; the overlay's owner waits for it.
    desktop.automation->cancel_replays();
    desktop.tray.reset();
    co_return outcome;
}

}  // namespace moxu::app
