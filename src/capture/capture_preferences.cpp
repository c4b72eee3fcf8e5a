#include "capture/capture_preferences.h"

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "platform/notifications.h"

namespace moxu {
namespace {

template <typename T, typename Pick>
T load_preference(const database::SettingsRepository& settings, std::string_view warning, T fallback, Pick pick) {
    auto loaded = settings.load_user_settings();
    if (!loaded) {
        LOG_WARN("{}{}", warning, loaded.error().message());
        return fallback;
    }
    return pick(*loaded);
}

}  // namespace

BlurMode load_blur_mode_preference(const database::SettingsRepository& settings) {
    return load_preference(settings, "⚠️ Failed to load blur mode preference from settings: ", BlurMode::Strong,
                           [](const UserSettings& s) { return s.capture_blur_mode; });
}

CaptureToolColor load_capture_color_preference(const database::SettingsRepository& settings) {
    return load_preference(settings, "⚠️ Failed to load capture color preference from settings: ",
                           CaptureToolColor::Red, [](const UserSettings& s) { return s.capture_tool_color; });
}

SelectionBorderColor load_selection_border_color_preference(const database::SettingsRepository& settings) {
    return load_preference(settings, "⚠️ Failed to load selection border color preference from settings: ",
                           SelectionBorderColor::Violet,
                           [](const UserSettings& s) { return s.capture_selection_border_color; });
}

bool is_automation_toolbar_enabled(const database::SettingsRepository& settings) {
    auto value = settings.get("automation.toolbar_enabled");
    return value && *value && **value == "true";
}

void notify_capture_error(const database::SettingsRepository& settings, const Error& error, const NotifyFn& notify) {
    const NotifyFn show = notify ? notify : [](std::string_view title, std::string_view body) {
        (void)show_logged_notification(title, body);
    };
    std::string message = error.message();
    std::transform(message.begin(), message.end(), message.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (message.find("cancelled") != std::string::npos || message.find("canceled") != std::string::npos) {
        auto wanted = settings.get("confirm.notify_capture_canceled");
        if (wanted && *wanted && **wanted == "false") return;
        show("Capture Canceled", "Screen capture was canceled");
        return;
    }
    show("Screenshot Failed", "Error: " + error.message());
}

}  // namespace moxu
