#pragma once

// The program's reaction to one event of the phone link: a phone connected or went away, a note
// or a clipboard text arrived, or the link reported an error.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "app/presentation_hooks.h"
#include "clipboard/clipboard_controller.h"
#include "database/settings_repository.h"
#include "phone_link/communication_controller.h"

namespace moxu::app {

// What the app event loop lends to every call, the same for its whole run.
struct RuntimeEventContext {
    const TrayHandle* tray = nullptr;
    std::shared_ptr<database::SettingsRepository> settings;
    std::string server_address;
    std::shared_ptr<ClipboardController> clipboard;
    uint16_t server_port = 0;
};

// Never fails. A phone's clipboard text goes to the desktop clipboard without a history entry
// (and so is not sent back); note and clipboard texts are logged by their length only.
asio::awaitable<void> handle_runtime_event(DeviceEvent event, const RuntimeEventContext& context);

// "Connection info: {device name} @ {address}" (the tray shows nothing more of it).
void update_tray_connection_info(const std::string& device_name, const std::string& address);

}  // namespace moxu::app
