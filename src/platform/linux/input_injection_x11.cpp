// Synthetic keys through XTest, the key state through XQueryKeymap, and the active window
// through EWMH (_NET_ACTIVE_WINDOW) with the input focus standing in when no window manager
// keeps that property.

#include "platform/input_injection.h"

#include "platform/linux/session_backends.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_util.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace moxu::platform {
namespace {

class X11InputInjection final : public InputInjection {
public:
    explicit X11InputInjection(x11::XDisplay display) : display_(std::move(display)) {}

    Result<void> send_keys(std::span<const KeyInput> keys) override {
        std::lock_guard lock(mutex_);
        Display* d = display_.get();
        std::vector<KeyCode> codes;
        codes.reserve(keys.size());
        for (const KeyInput& k : keys) {
            const auto found = x11::keycodes_of(d, k.keysym);
            if (found.empty()) return fail(fmt::format("Key 0x{:x} is not on the keyboard", k.keysym));
            codes.push_back(found.front());
        }
        for (size_t i = 0; i < keys.size(); ++i) XTestFakeKeyEvent(d, codes[i], keys[i].down ? True : False, CurrentTime);
        XSync(d, False);
        if (display_.broken()) return fail("The X connection is lost");
        return {};
    }

    bool is_key_down(uint32_t keysym) override {
        std::lock_guard lock(mutex_);
        Display* d = display_.get();
        char keys[32] = {};
        XQueryKeymap(d, keys);
        for (KeyCode code : x11::keycodes_of(d, keysym))
            if (keys[code / 8] & (1 << (code % 8))) return true;
        return false;
    }

    std::optional<WindowId> active_window() override {
        std::lock_guard lock(mutex_);
        Display* d = display_.get();
        const Atom net_active = x11::intern_atom(d, "_NET_ACTIVE_WINDOW");
        if (auto value = x11::read_property32(d, display_.root(), net_active, XA_WINDOW); value && !value->empty()) {
            if ((*value)[0] != 0) return WindowId((*value)[0]);
        }
        // No window manager (or one without EWMH): the focus window, taken up to its top level.
        Window focus = None;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == None || focus == PointerRoot || focus == display_.root()) return std::nullopt;
        return WindowId(top_level(d, focus));
    }

    Result<void> activate_window(WindowId window) override {
        std::lock_guard lock(mutex_);
        Display* d = display_.get();
        const Window target = Window(window);
        x11::ErrorTrap trap(d);
        if (window_manager_handles_activation(d)) {
            XEvent message{};
            message.xclient.type = ClientMessage;
            message.xclient.window = target;
            message.xclient.message_type = x11::intern_atom(d, "_NET_ACTIVE_WINDOW");
            message.xclient.format = 32;
            message.xclient.data.l[0] = 2;  // source: a pager, so the request is not refused as focus stealing
            message.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, display_.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
        } else {
            XRaiseWindow(d, target);
            XSetInputFocus(d, target, RevertToParent, CurrentTime);
        }
        if (int code = trap.sync())
            return fail(Error(x11::error_text(d, code), code).context("Cannot activate the window"));
        return {};
    }

private:
    Window top_level(Display* d, Window w) {
        for (;;) {
            Window root = None;
            Window parent = None;
            Window* children = nullptr;
            unsigned count = 0;
            x11::ErrorTrap trap(d);
            const bool ok = XQueryTree(d, w, &root, &parent, &children, &count) != 0;
            if (children) XFree(children);
            if (!ok || parent == None || parent == root) return w;
            w = parent;
        }
    }

    bool window_manager_handles_activation(Display* d) {
        const Atom supported = x11::intern_atom(d, "_NET_SUPPORTED");
        const Atom net_active = x11::intern_atom(d, "_NET_ACTIVE_WINDOW");
        const Atom check = x11::intern_atom(d, "_NET_SUPPORTING_WM_CHECK");
        const auto wm = x11::read_property32(d, display_.root(), check, XA_WINDOW);
        if (!wm || wm->empty() || (*wm)[0] == 0) return false;
        const auto atoms = x11::read_property32(d, display_.root(), supported, XA_ATOM);
        return atoms && std::find(atoms->begin(), atoms->end(), net_active) != atoms->end();
    }

    std::mutex mutex_;  // one connection, any caller thread
    x11::XDisplay display_;
};

}  // namespace

Result<std::unique_ptr<InputInjection>> create_x11_input_injection() {
    auto display = x11::XDisplay::open();
    if (!display) return fail(std::move(display).error().context("Cannot reach the display for input"));
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor))
        return fail("The X server has no XTEST extension");
    return std::unique_ptr<InputInjection>(std::make_unique<X11InputInjection>(std::move(*display)));
}

}  // namespace moxu::platform
