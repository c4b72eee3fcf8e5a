#include "app/command_handler.h"

namespace moxu::app {

asio::awaitable<bool> handle_menu_action(TrayCommand command, CommandServices& services) {
    (void)command;
    (void)services;
    co_return false;
}

}  // namespace moxu::app
