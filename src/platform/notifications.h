#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace moxu::platform {

// A button of a notification. The key "default" is the click on the notification itself.
struct NotificationAction {
    std::string key;
    std::string label;
};

// One desktop notification. Title and body are plain text: the backend escapes whatever the
// notification service would read as markup.
struct DesktopNotification {
    std::string title;
    std::string body;
    std::chrono::milliseconds timeout{3000};  // negative: the service's own display time
    bool silent = true;
    std::string app_name;  // empty: "Moxu Notes Tray"
    std::vector<NotificationAction> actions;
    // Called at most once, with the key of the action the user chose, on the backend's own
    // listening thread. Forgotten when the notification closes without a choice.
    std::function<void(const std::string& key)> on_action;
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
