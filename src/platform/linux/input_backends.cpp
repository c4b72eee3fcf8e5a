// The input factories choose their side of the session. Under Wayland, XWayland lets an X11
// client see and type into X11 windows only, while reporting success for everything: the
// keyboard observer and synthetic input are then refused plainly instead.

#include "platform/desktop_session.h"
#include "platform/linux/session_backends.h"

namespace moxu::platform {

Result<std::unique_ptr<GlobalHotkeys>> create_global_hotkeys() {
    if (wayland_session()) return create_portal_global_hotkeys();
    return create_x11_global_hotkeys();
}

Result<std::unique_ptr<KeyboardObserver>> start_keyboard_observer(std::string thread_name,
                                                                 KeyStrokeHandler on_key_press) {
    if (wayland_session()) return fail("Not available on Wayland: the desktop lets no program watch the keyboard");
    return start_x11_keyboard_observer(std::move(thread_name), std::move(on_key_press));
}

Result<std::unique_ptr<InputInjection>> create_input_injection() {
    if (wayland_session())
        return fail("Not available on Wayland: typing into other programs needs the desktop's remote-desktop consent");
    return create_x11_input_injection();
}

}  // namespace moxu::platform
