#pragma once

// The clipboard history window and the captures history window behind the command handler's
// window contract; every other window is the one `others` gives.

#include <memory>

#include "app/command_contracts.h"
#include "clipboard/ui/clipboard_window.h"
#include "database/captures_repository.h"
#include "localization/localization_manager.h"
#include "platform/system_clipboard.h"
#include "themes/themes.h"

namespace moxu::app {

struct HistoryWindowServices {
    // Everything the clipboard window needs but the cache, which each opening hands over.
    ClipboardWindowContext clipboard;
    std::shared_ptr<database::CapturesRepository> captures;
    std::shared_ptr<ThemeManager> themes;
    std::shared_ptr<LocalizationManager> localization;
    // The clipboard the clipboard controller watches: a capture copied from the window is
    // served by the same owner the rest of the program writes through.
    std::shared_ptr<SystemClipboard> system_clipboard;
};

std::unique_ptr<AppWindows> with_history_windows(HistoryWindowServices services, std::unique_ptr<AppWindows> others);

}  // namespace moxu::app
