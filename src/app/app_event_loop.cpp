#include "app/app_event_loop.h"

// GCC 12 pairs Asio's coroutine-frame recycling allocator (which falls back to ::operator new)
// with the frame's own operator delete and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtk/gtk.h>

#include <chrono>
#include <utility>
#include <vector>

#include "app/runtime_event_handler.h"
#include "app/startup_platform_init.h"
#include "core/clipboard_item.h"
#include "core/log.h"
#include "core/runtime.h"
#include "ui/main_loop.h"

namespace moxu::app {
namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

void write_pairing_code(const std::string& address, uint16_t port, RuntimeServices& services,
                        const PresentationHooks& hooks) {
    auto path = hooks.qr_code_path ? hooks.qr_code_path : qr_code_service::qr_code_path();
    auto image = qr_code_service::generate_pairing_code(address, port, *services.communication->pending_session_id());
    Status saved = image ? (path ? qr_code_service::save_qr_code(*image, *path)
                                 : Status(Error("No data folder").context("Failed to save QR code image")))
                         : Status(std::move(image).error());
    if (!saved) {
        LOG_WARN("QR Code generation failed: {}", saved.error().message());
        return;
    }
    LOG_INFO("QR Code saved: {}", path->string());
    services.qr_code_file = *path;
}

void open_connection_window_at_start(RuntimeServices& services, const PresentationHooks& hooks) {
    LOG_INFO("Opening connection window at startup (show_qr_on_startup enabled)");
    const bool connected = services.communication->is_connected();
    Status opened = hooks.show_connection_window ? hooks.show_connection_window(connected)
                                                 : Status(Error("Connection window not available in this build"));
    if (!opened) {
        LOG_WARN("Failed to open connection window at startup: {}", opened.error().message());
    } else {
        LOG_INFO("Connection window opened at startup");
    }
}

void pump_gtk() {
    // Only what is pending, and within half a tick: the loop must never block here, nor be kept
    // from a signal or the phone by windows that always have more to draw.
    ui::pump_pending(kTick / 2);
}

asio::awaitable<void> handle_clipboard_event(ClipboardEvent event, RuntimeServices& services, const TrayHandle& tray) {
    switch (event.kind) {
        case ClipboardEvent::Kind::Changed: {
            LOG_DEBUG("📋 Clipboard changed: {} chars", utf8_length(event.text.value()));
            if (tray.request_rebuild) tray.request_rebuild();
            LOG_DEBUG("🔄 Triggered menu rebuild");
            if (!services.communication->is_connected()) break;
            // Handed to the phone link, never awaited: a phone that stops reading would hold
            // every hotkey, the tray and the windows until the write gave up.
            services.communication->post_clipboard(event.text.value(), [](Status sent) {
                if (!sent) {
                    LOG_WARN("⚠️ Failed to send clipboard: {}", sent.error().message());
                } else {
                    LOG_DEBUG("✅ Clipboard synced to Android");
                }
            });
            break;
        }
        case ClipboardEvent::Kind::Cleared:
            LOG_INFO("📋 Clipboard cleared");
            break;
        case ClipboardEvent::Kind::Error:
            LOG_WARN("❌ Clipboard error: {}", event.text.value());
            break;
    }
    co_return;
}

// A source that lagged loses its oldest events; the loop says how many and goes on with the
// oldest one still kept.
template <typename T>
bool report_lag(const BroadcastTryRecv<T>& got, const char* source) {
    if (auto* lagged = std::get_if<Lagged>(&got)) {
        LOG_WARN("⚠️ {} events lagged: {} missed", source, lagged->missed);
        return true;
    }
    return false;
}

}  // namespace

asio::awaitable<Status> run_app_event_loop(PersistenceContext& persistence, RuntimeServices& services,
                                           PresentationHooks hooks) {
    const UserSettings& settings = persistence.settings;

    // No route is no reason to stop: capture, OCR and the clipboard need no network.
    const std::string address = pairing_server_address(settings.preferred_ip, hooks.address_sources);
    LOG_INFO("Server IP: {}", address);

    write_pairing_code(address, settings.server_port, services, hooks);
    if (settings.show_qr_on_startup) open_connection_window_at_start(services, hooks);

    TrayHandle tray;
    if (hooks.start_tray) {
        tray = hooks.start_tray();
        LOG_INFO("System tray initialized with repositories (clipboard, captures, settings)");
    } else {
        LOG_WARN("System tray not available in this build");
    }
    if (hooks.init_hotkeys) {
        hooks.init_hotkeys(settings);
    } else {
        LOG_WARN("Global hotkeys not available in this build");
    }

    auto device_events = services.communication->subscribe_device_events();
    auto clipboard_events = services.clipboard->subscribe();
    LOG_INFO("Application ready - running in system tray");
    if (services.qr_code_file) LOG_INFO("Scan {} with your Android device to connect", services.qr_code_file->string());

    const RuntimeEventContext event_context{&tray, persistence.repositories.settings, address, services.clipboard,
                                            settings.server_port};
    const bool gtk_up = hooks.gtk_available ? hooks.gtk_available() : gtk_initialized();
    std::optional<ShutdownSignal> shutdown_signal;
    if (hooks.handle_shutdown_signal) {
        try {
            // The signal also ends a question or the capture overlay that holds this thread.
            shutdown_signal.emplace(Runtime::current(), [] { ui::end_modal_loops(); });
        } catch (const std::exception& e) {
            LOG_WARN("ctrl_c listener unavailable in this runtime environment: {}", e.what());
        }
    }

    Interval tick(co_await asio::this_coro::executor, kTick);
    uint32_t turns = 0;
    bool device_open = true;
    bool clipboard_open = true;
    for (;;) {
        if (gtk_up) pump_gtk();
        if (++turns >= kHotkeyReloadTurns) {
            turns = 0;
            if (hooks.reload_hotkeys) hooks.reload_hotkeys();
        }
        if (hooks.poll_local_input) {
            const bool quit = co_await hooks.poll_local_input();
            if (quit) break;
        }

        // The sources in a fair order (select shuffles its start order every call); a closed
        // channel leaves the wait for good.
        enum class Source { tick, device, clipboard, signal };
        std::vector<Source> sources{Source::tick};
        std::vector<asio::awaitable<void>> waits;
        waits.push_back(tick.ready());
        if (device_open) {
            sources.push_back(Source::device);
            waits.push_back(device_events.ready());
        }
        if (clipboard_open) {
            sources.push_back(Source::clipboard);
            waits.push_back(clipboard_events.ready());
        }
        if (shutdown_signal) {
            sources.push_back(Source::signal);
            waits.push_back(shutdown_signal->wait());
        }
        const size_t first = co_await select(std::move(waits));
        const Source won = sources[first];

        if (won == Source::tick) {
            tick.consume();
        } else if (won == Source::device) {
            auto got = device_events.try_recv();
            if (auto* event = std::get_if<DeviceEvent>(&got)) {
                co_await handle_runtime_event(std::move(*event), event_context);
            } else if (!report_lag(got, "Phone")) {
                device_open = !std::holds_alternative<Closed>(got);
            }
        } else if (won == Source::clipboard) {
            auto got = clipboard_events.try_recv();
            if (auto* event = std::get_if<ClipboardEvent>(&got)) {
                co_await handle_clipboard_event(std::move(*event), services, tray);
            } else if (!report_lag(got, "Clipboard")) {
                clipboard_open = !std::holds_alternative<Closed>(got);
            }
        } else {
            LOG_INFO("");
            LOG_INFO("Shutdown signal received");
            break;
        }
    }

    if (hooks.release_hotkeys) hooks.release_hotkeys();
    co_return ok();
}

}  // namespace moxu::app
