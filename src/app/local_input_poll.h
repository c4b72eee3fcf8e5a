#pragma once

// Once per turn of the app event loop: at most one hotkey action (carried out here), then at most
// one tray command (carried out by the command handler). Never waits for input.

#include <asio/awaitable.hpp>

#include "app/command_handler.h"
#include "app/hotkeys.h"
#include "core/tray_command.h"

namespace moxu::app {

struct LocalInputContext {
    TrayCommandReceiver& commands;
    HotkeyService* hotkeys = nullptr;  // none: no hotkey actions
    CommandServices& services;
};

// True when the program must quit (the quit hotkey, or a confirmed Quit from the menu).
asio::awaitable<bool> poll_local_input(LocalInputContext& context);

// What one hotkey does; true only for Quit.
asio::awaitable<bool> handle_hotkey_action(HotkeyAction action, CommandServices& services);

}  // namespace moxu::app
