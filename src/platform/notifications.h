#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace moxu::platform {

// One desktop notification. Title and body are plain text: the backend escapes whatever the
// notification service would read as markup.
struct DesktopNotification {
    std::string title;
    std::string body;
    std::chrono::milliseconds timeout{3000};
    bool silent = true;
};

// Hands the notification to the desktop's notification service and returns as soon as the
// service took it; nothing waits for it to show or close. The service's own failure text comes
// back as the error.
Status send_desktop_notification(const DesktopNotification& notification);

}  // namespace moxu::platform

namespace moxu {

// A silent notification with a 3000 ms time-out. Errors: "Failed to show notification" with the
// service's failure as cause. Safe from any thread.
Status show_notification(std::string_view title, std::string_view body);

// Logs "[title] body" at info level first, then does what show_notification does.
Status show_logged_notification(std::string_view title, std::string_view body);

}  // namespace moxu
