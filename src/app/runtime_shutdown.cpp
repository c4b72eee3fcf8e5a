#include "app/runtime_shutdown.h"

#include <system_error>
#include <utility>

#include "automation/script_engine/evaluator.h"
#include "core/channels.h"
#include "core/log.h"
#include "core/runtime.h"
#include "net/http_client.h"

namespace moxu::app {
namespace {

asio::awaitable<void> flush_and_report(std::shared_ptr<telemetry::UsageUpload> upload, MpscSender<bool> done) {
    co_await telemetry::flush_usage_upload(std::move(upload));
    (void)done.try_send(true);
}

// The upload runs on the workers so that a stalled server costs the shutdown at most `limit`.
asio::awaitable<void> bounded_flush(std::shared_ptr<telemetry::UsageUpload> upload, std::chrono::milliseconds limit) {
    auto [done_sender, done] = bounded_channel<bool>(1);
    spawn(flush_and_report(std::move(upload), std::move(done_sender)));
    std::vector<asio::awaitable<void>> waits;
    waits.push_back(done.ready());
    waits.push_back(sleep_for(limit));
    if (co_await select(std::move(waits)) == 1) LOG_WARN("📊 Analytics flush still running after {} ms - not waiting", limit.count());
}

// True once the message loop has passed on the end of the connection (its log row is ended
// before that); gives up after `limit`.
asio::awaitable<bool> wait_disconnected(BroadcastReceiver<DeviceEvent>& events, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto got = events.try_recv();
        if (auto* e = std::get_if<DeviceEvent>(&got)) {
            if (std::holds_alternative<DeviceEvent::Disconnected>(e->kind)) co_return true;
            continue;
        }
        if (std::holds_alternative<Closed>(got)) co_return false;
        if (std::holds_alternative<Lagged>(got)) continue;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        std::vector<asio::awaitable<void>> waits;
        waits.push_back(events.ready());
        waits.push_back(sleep_for(deadline - now));
        if (co_await select(std::move(waits)) == 1) co_return false;
    }
}

// What the program put on the clipboard goes with it unless the clipboard manager copies it
// first; the manager fetches it from our clipboard thread while this waits.
asio::awaitable<void> hand_over_clipboard(std::shared_ptr<SystemClipboard> clipboard, std::chrono::milliseconds limit) {
    // Named, not inline: the job's capture owns memory (see spawn_blocking).
    auto job = [clipboard, limit] { return clipboard->hand_over_to_manager(limit); };
    auto handed = co_await spawn_blocking(job);
    if (!handed) {
        LOG_WARN("⚠️ Clipboard hand-over failed: {}", handed.error().message());
        co_return;
    }
    switch (*handed) {
        case ClipboardHandover::not_ours: break;
        case ClipboardHandover::manager_saved: LOG_INFO("📋 Clipboard handed to the clipboard manager"); break;
        case ClipboardHandover::no_manager: LOG_INFO("📋 No clipboard manager: the clipboard empties as the program ends"); break;
        case ClipboardHandover::manager_refused:
        case ClipboardHandover::manager_timed_out:
            LOG_WARN("⚠️ Clipboard hand-over: {}", clipboard_handover_name(*handed));
            break;
    }
}

}  // namespace

asio::awaitable<Status> run_runtime_shutdown(RuntimeServices& services,
                                             std::shared_ptr<telemetry::AnalyticsService> analytics,
                                             ShutdownOptions options) {
    if (analytics) {
        analytics->record_run_end();
        if (services.usage_upload) co_await bounded_flush(services.usage_upload, options.flush_limit);
    }
    if (services.paste_monitor) services.paste_monitor->stop();
    // A script still running in the editor or a replay's worker ends with the program.
    script_engine::stop_all_runs();
    LOG_INFO("Cleaning up...");

    const bool phone_connected = services.communication->is_connected();
    auto device_events = services.communication->subscribe_device_events();
    co_await services.communication->stop();
    if (phone_connected) {
        const bool recorded = co_await wait_disconnected(device_events, options.disconnect_record_limit);
        if (!recorded) LOG_WARN("Phone disconnection not recorded within {} ms", options.disconnect_record_limit.count());
    }

    services.clipboard->stop_monitoring();
    if (services.system_clipboard) co_await hand_over_clipboard(services.system_clipboard, options.clipboard_handover_limit);
    if (services.qr_code_file) {
        std::error_code ec;
        std::filesystem::remove(*services.qr_code_file, ec);
    }
    // The runtime's pools are joined when the process ends: a transfer still waiting on the
    // network would hold that join for as long as its server keeps it.
    if (options.cancel_transfers) {
        options.cancel_transfers();
    } else {
        process_http_cancellation()->cancel();
    }
    LOG_INFO("Goodbye!");
    co_return ok();
}

}  // namespace moxu::app
