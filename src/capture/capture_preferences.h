#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"
#include "database/settings_repository.h"

namespace moxu {

// The capture options read just before the overlay or the editor opens. Each loads the whole
// settings record; when that fails it logs a warning and gives its fallback.
BlurMode load_blur_mode_preference(const database::SettingsRepository& settings);                   // fallback strong
CaptureToolColor load_capture_color_preference(const database::SettingsRepository& settings);       // fallback red
SelectionBorderColor load_selection_border_color_preference(const database::SettingsRepository& settings);  // violet

// True exactly when `automation.toolbar_enabled` holds the four characters "true".
bool is_automation_toolbar_enabled(const database::SettingsRepository& settings);

// Tells the user that a capture from the tray menu failed or was cancelled. `notify` shows the
// notification (default: show_logged_notification); its failure is ignored.
using NotifyFn = std::function<void(std::string_view title, std::string_view body)>;
void notify_capture_error(const database::SettingsRepository& settings, const Error& error,
                          const NotifyFn& notify = nullptr);

}  // namespace moxu
