#pragma once

// The end of a run, in a fixed order: the run's minutes and one last usage upload, the paste
// monitor, the phone's connection and the server, the clipboard monitoring, the hand-over of
// what the program left on the clipboard to the clipboard manager, the QR code file, and last
// every network transfer still in flight (a language download, the update check, an upload that
// overran its time), so that none of them keeps the process alive after "Goodbye!".
// It never fails and joins nothing.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "app/runtime_startup.h"
#include "core/result.h"
#include "telemetry/usage_counters.h"

namespace moxu::app {

struct ShutdownOptions {
    // The last upload gets this long; the shutdown goes on without it after that.
    std::chrono::milliseconds flush_limit{3000};
    // How long the phone's disconnection may take to be recorded in the connection log.
    std::chrono::milliseconds disconnect_record_limit{1000};
    // How long a clipboard manager may take to copy what the program left on the clipboard.
    std::chrono::milliseconds clipboard_handover_limit{2000};
    // Ends the transfers in flight; default: cancels the process's HTTP cancellation.
    std::function<void()> cancel_transfers;
};

asio::awaitable<Status> run_runtime_shutdown(RuntimeServices& services,
                                             std::shared_ptr<telemetry::AnalyticsService> analytics,
                                             ShutdownOptions options = {});

}  // namespace moxu::app
