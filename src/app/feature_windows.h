#pragma once

// The pairing window and the About window behind the command handler's window contract; every
// other window is the one `others` gives.

#include <memory>

#include "app/command_contracts.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "themes/themes.h"

namespace moxu {
class CommunicationController;
}

namespace moxu::app {

struct PairingAboutServices {
    std::shared_ptr<const LocalizationManager> localization;
    std::shared_ptr<ThemeManager> themes;
    std::shared_ptr<database::SettingsRepository> settings;
    std::shared_ptr<CommunicationController> controller;
};

std::unique_ptr<AppWindows> with_pairing_and_about_windows(PairingAboutServices services,
                                                          std::unique_ptr<AppWindows> others);

}  // namespace moxu::app
