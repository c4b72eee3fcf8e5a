#pragma once

// Carries out one tray command on the main thread: opens the windows of the other features,
// runs captures, applies the password lock before the protected windows, and asks before
// quitting. Every failure is logged (and shown where the user must know); nothing throws.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/command_contracts.h"
#include "core/tray_command.h"

namespace moxu {
class LocalizationManager;
namespace database {
class SettingsRepository;
class CapturesRepository;
}  // namespace database
}  // namespace moxu

namespace moxu::app {

// The shared services the app event loop lends to the handler and the local input poll. All
// pointers must be set; the contracts may be the `unavailable_*()` stand-ins.
struct CommandServices {
    std::shared_ptr<const database::SettingsRepository> settings;
    std::shared_ptr<const database::CapturesRepository> captures;
    std::shared_ptr<const LocalizationManager> localization;
    RebuildSender rebuild;
    std::shared_ptr<AppWindows> windows;
    std::shared_ptr<CaptureOverlay> overlay;
    std::shared_ptr<TextServices> text;
    std::shared_ptr<UserInteraction> interaction;
    // `capture_max_in_window` of the settings loaded at start (the hotkey path lists this many).
    uint64_t capture_max_in_window = 50;
    // Whether GTK came up at start; without it the history windows stay closed.
    bool gtk_ready = true;
};

// Returns true when the program must quit (only a confirmed Quit does).
asio::awaitable<bool> handle_menu_action(TrayCommand command, CommandServices& services);

// Writes an edited capture as "edited_<stamp>.png" into `folder` (created when missing). An
// existing file is never replaced: "_1", "_2", ... are tried instead.
Result<std::filesystem::path> save_edited_capture(const std::filesystem::path& folder, const RgbaImage& image,
                                                  std::string_view stamp);

}  // namespace moxu::app
