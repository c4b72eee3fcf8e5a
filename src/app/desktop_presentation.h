#pragma once

// The presentation step on the desktop: the tray, the hotkeys, the windows and the capture
// overlay plugged into the app event loop and the command handler. Everything here lives on the
// main thread for as long as the loop runs.

#include <asio/awaitable.hpp>

#include "app/persistence_startup.h"
#include "app/presentation_hooks.h"
#include "app/runtime_startup.h"
#include "core/result.h"

namespace moxu::app {

// Runs the app event loop with the desktop's parts until the user quits or a signal ends it;
// the tray and the hotkeys are gone when it returns.
asio::awaitable<Status> run_desktop_presentation(PersistenceContext& persistence, RuntimeServices& services);

}  // namespace moxu::app
