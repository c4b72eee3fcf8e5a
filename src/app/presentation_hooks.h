#pragma once

// Where the app event loop reaches the parts of the program that plug into it: the tray, the
// hotkeys, the local input poll and the connection window. Each is a callback the owning module
// supplies; an empty one is a part this build does not have, and the loop runs without it.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "database/user_settings.h"
#include "phone_link/qr_code_service.h"

namespace moxu::app {

// The loop's link to the tray thread.
struct TrayHandle {
    // Asks the tray thread to rebuild its menu; never blocks.
    std::function<void()> request_rebuild;
    // The connected phone's name and the address it reached ("address:port").
    std::function<void(const std::string& device_name, const std::string& address)> connection_info;
    std::function<void(bool connected)> connection_state;
};

struct PresentationHooks {
    // Opens the pairing window at start when the settings ask for it.
    std::function<Status(bool connected)> show_connection_window;
    // Starts the tray thread and hands back its link.
    std::function<TrayHandle()> start_tray;
    // Registers the global hotkeys (and the PrintScreen takeover when the settings ask).
    std::function<void(const UserSettings&)> init_hotkeys;
    // Re-reads the hotkey settings; called every 50th turn.
    std::function<void()> reload_hotkeys;
    // Releases the hotkeys when the loop ends.
    std::function<void()> release_hotkeys;
    // The local input poll: hotkey actions and tray commands; true asks the loop to end.
    std::function<asio::awaitable<bool>()> poll_local_input;
    // Whether GTK is up (its events are pumped each turn); default: initialize_gtk's outcome.
    std::function<bool()> gtk_available;
    // How the pairing address is found.
    AddressSources address_sources;
    // Where the start-up QR code goes; default: the program's data folder.
    std::optional<std::filesystem::path> qr_code_path;
    // The loop waits for SIGINT/SIGTERM; tests that end it otherwise may leave this off.
    bool handle_shutdown_signal = true;
};

}  // namespace moxu::app
