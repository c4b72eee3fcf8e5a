#pragma once

// The selection overlay and editor behind the command handler's overlay contract. The overlay
// runs its own event loop on the calling thread (the main thread) until the user confirms or
// cancels; a confirmed capture then goes to `process_capture`.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "app/command_contracts.h"
#include "automation/automation_contract.h"
#include "database/settings_repository.h"
#include "platform/screen.h"
#include "platform/system_clipboard.h"

namespace moxu::app {

struct DesktopOverlayServices {
    // Where a capture confirmed with "Copy" goes; none: the overlay says no clipboard is there.
    std::shared_ptr<SystemClipboard> clipboard;
    // What happens to a confirmed capture (file, row, copy or OCR); empty: logged as not
    // available in this build.
    std::function<asio::awaitable<void>(CaptureResult, std::string_view source)> process_capture;
    // The screen to grab and to place the toolbars on; the desktop session's when null.
    std::shared_ptr<Screen> screen;
    // The save dialog's and the automatic save's preferences (folder, notification); without
    // them the automatic save is off and the saved-image notification shows.
    std::shared_ptr<database::SettingsRepository> settings;
    // Replay and the script editor behind the automation toolbar's Run and editor buttons.
    std::shared_ptr<AutomationContract> automation;
};

std::unique_ptr<CaptureOverlay> desktop_capture_overlay(DesktopOverlayServices services);

}  // namespace moxu::app
