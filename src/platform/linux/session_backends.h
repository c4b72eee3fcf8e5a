#pragma once

// The backends behind each platform factory, for the factories that choose between the X11 and
// the Wayland side of the session (desktop_session.h) and for tests that want one of them.

#include <memory>
#include <string>

#include "core/result.h"
#include "core/rgba_image.h"
#include "platform/global_hotkeys.h"
#include "platform/input_injection.h"
#include "platform/keyboard_observer.h"
#include "platform/screen.h"

namespace moxu {

// XRandR and MIT-SHM on the X server (under Wayland: XWayland, which shows Wayland windows as
// black).
Result<std::unique_ptr<Screen>> open_x11_screen();

// Monitors as `geometry` knows them (XWayland's outputs follow the compositor's layout; null:
// one monitor the size of each screenshot), pixels through the desktop portal's Screenshot.
std::unique_ptr<Screen> open_portal_screen(std::unique_ptr<Screen> geometry);

// The whole desktop through org.freedesktop.portal.Screenshot: silently first, and where the
// desktop does not grant that, through the dialog it shows. Cancelled by the user in that
// dialog: "Screenshot cancelled".
Result<RgbaImage> portal_screenshot();

namespace platform {

Result<std::unique_ptr<GlobalHotkeys>> create_x11_global_hotkeys();
// Shortcuts through org.freedesktop.portal.GlobalShortcuts, bound anew at every start.
Result<std::unique_ptr<GlobalHotkeys>> create_portal_global_hotkeys();

Result<std::unique_ptr<KeyboardObserver>> start_x11_keyboard_observer(std::string thread_name,
                                                                     KeyStrokeHandler on_key_press);
Result<std::unique_ptr<InputInjection>> create_x11_input_injection();

}  // namespace platform
}  // namespace moxu
