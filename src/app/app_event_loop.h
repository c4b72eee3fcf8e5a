#pragma once

// The presentation step: the pairing address and QR code, the connection window when asked, the
// tray and the hotkeys, then the loop on the main thread that pumps GTK, polls the local input
// and takes the phone's and the clipboard's events until the user quits.

#include <asio/awaitable.hpp>

#include "app/persistence_startup.h"
#include "app/presentation_hooks.h"
#include "app/runtime_startup.h"
#include "core/result.h"

namespace moxu::app {

inline constexpr uint32_t kHotkeyReloadTurns = 50;

asio::awaitable<Status> run_app_event_loop(PersistenceContext& persistence, RuntimeServices& services,
                                           PresentationHooks hooks = {});

}  // namespace moxu::app
