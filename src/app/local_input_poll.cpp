#include "app/local_input_poll.h"

namespace moxu::app {

asio::awaitable<bool> poll_local_input(LocalInputContext& context) {
    auto command = take_tray_command(context.commands);
    if (!command) co_return false;
    co_return co_await handle_menu_action(std::move(*command), context.services);
}

asio::awaitable<bool> handle_hotkey_action(HotkeyAction action, CommandServices& services) {
    (void)services;
    co_return action == HotkeyAction::Quit;
}

}  // namespace moxu::app
