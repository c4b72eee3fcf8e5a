#pragma once

// The settings window behind the command handler's window contract; every other window is the
// one `others` gives.

#include <memory>

#include "app/command_contracts.h"
#include "ui/settings/settings_window.h"

namespace moxu::app {

// Fills in what the window reaches beyond the stores when `context` leaves it empty: the
// PrintScreen takeover through the process-wide hook, the OCR language manager and the setup
// wizard run again.
std::unique_ptr<AppWindows> with_settings_window(ui::settings::SettingsWindowContext context,
                                                std::unique_ptr<AppWindows> others);

}  // namespace moxu::app
