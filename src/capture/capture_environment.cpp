#include "capture/capture_environment.h"

#include "core/runtime.h"
#include "core/time_util.h"
#include "platform/known_folders.h"
#include "platform/notifications.h"
#include "telemetry/usage_counters.h"

namespace moxu::capture {

CaptureEnvironment CaptureEnvironment::desktop() {
    CaptureEnvironment env;
    env.now = [] { return unix_now(); };
    env.pictures_folder = [] { return platform::known_folder(platform::KnownFolder::pictures); };
    env.notify = [](std::string_view title, std::string_view body) { (void)show_notification(title, body); };
    env.spawn = [](asio::awaitable<void> task) { moxu::spawn(std::move(task)); };
    env.analytics = [] { return telemetry::AnalyticsService::instance(); };
    return env;
}

}  // namespace moxu::capture
