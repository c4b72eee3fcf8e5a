#pragma once

// What the capture use case and its OCR task take from the desktop around them: the clock, the
// Pictures folder, notifications, the OCR progress popup, the task spawner and the usage
// counters. The defaults are the running program's; tests put their own in.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace moxu::telemetry {
class AnalyticsService;
}

namespace moxu::capture {

struct CaptureEnvironment {
    // Unix seconds (UTC).
    std::function<int64_t()> now;
    // The user's Pictures folder; nothing when it cannot be found.
    std::function<std::optional<std::filesystem::path>()> pictures_folder;
    // A desktop notification; its failure is the callee's to ignore.
    std::function<void(std::string_view title, std::string_view body)> notify;
    // Shows the OCR progress popup until what it returns is dropped; none: no popup.
    std::function<std::shared_ptr<void>()> show_ocr_popup;
    // Starts a task that nobody waits for.
    std::function<void(asio::awaitable<void>)> spawn;
    // The usage counters of this run, or nothing when they are off.
    std::function<std::shared_ptr<telemetry::AnalyticsService>()> analytics;

    // The program's: unix_now, the XDG Pictures folder, show_notification, no popup, the
    // runtime's worker pool and the process-wide usage counters.
    static CaptureEnvironment desktop();
};

}  // namespace moxu::capture
