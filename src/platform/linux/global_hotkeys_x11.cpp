// Hotkeys as passive key grabs on the root window, on a connection and thread of their own.
// A grab is made for each lock-key state (none, CapsLock, NumLock, both), because X matches the
// modifier state exactly and the user's NumLock would otherwise switch every hotkey off.

#include "platform/global_hotkeys.h"

#include "platform/linux/session_backends.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_service_thread.h"
#include "platform/linux/x11_util.h"

#include <X11/XKBlib.h>
#include <X11/Xproto.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "core/channels.h"
#include "core/log.h"

namespace moxu::platform {
namespace {

struct Registration {
    KeyCode keycode = 0;
    unsigned state = 0;  // X modifier mask without lock keys
};

Error already_registered() { return Error("Hotkey is already registered", kHotkeyAlreadyRegistered); }

// Everything here is touched only on the service thread.
class HotkeyGrabs {
public:
    HotkeyGrabs(MpscSender<HotkeyEvent> events) : events_(std::move(events)) {}

    void init(Display* display) {
        masks_ = x11::modifier_masks(display);
        // Without it a held key sends release+press pairs; with it only repeated presses, which
        // we drop while the key is down.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
    }

    Result<void> add(Display* display, uint32_t id, const Accelerator& accelerator) {
        if (registrations_.count(id)) return fail(already_registered());
        const auto codes = x11::keycodes_of(display, accelerator.keysym);
        if (codes.empty()) return fail(fmt::format("Key 0x{:x} is not on the keyboard", accelerator.keysym));
        const Registration reg{codes.front(), x11::to_x_modifiers(accelerator.modifiers, masks_)};
        for (const auto& [other_id, other] : registrations_)
            if (other.keycode == reg.keycode && other.state == reg.state) return fail(already_registered());

        const Window root = DefaultRootWindow(display);
        x11::ErrorTrap trap(display);
        for (unsigned locks : lock_variants())
            XGrabKey(display, reg.keycode, reg.state | locks, root, False, GrabModeAsync, GrabModeAsync);
        const int code = trap.sync();
        if (code != 0) {
            // Give back the variants we did get; another client's grabs are not touched by this.
            for (unsigned locks : lock_variants()) XUngrabKey(display, reg.keycode, reg.state | locks, root);
            trap.sync();
            if (code == BadAccess) return fail(already_registered());
            return fail(Error(x11::error_text(display, code), code).context("Cannot grab the hotkey"));
        }
        registrations_[id] = reg;
        return {};
    }

    Result<void> remove(Display* display, uint32_t id) {
        auto it = registrations_.find(id);
        if (it == registrations_.end()) return fail(fmt::format("Hotkey {} is not registered", id));
        const Window root = DefaultRootWindow(display);
        x11::ErrorTrap trap(display);
        for (unsigned locks : lock_variants()) XUngrabKey(display, it->second.keycode, it->second.state | locks, root);
        trap.sync();
        held_.erase(id);
        registrations_.erase(it);
        return {};
    }

    void on_event(Display* display, XEvent& event) {
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            if (event.xmapping.request == MappingModifier) masks_ = x11::modifier_masks(display);
            return;
        }
        if (event.type != KeyPress && event.type != KeyRelease) return;
        const KeyCode keycode = KeyCode(event.xkey.keycode);
        if (event.type == KeyPress) {
            const unsigned state = event.xkey.state & (ShiftMask | ControlMask | masks_.alt | masks_.super);
            for (const auto& [id, reg] : registrations_) {
                if (reg.keycode != keycode || reg.state != state) continue;
                if (held_.insert(id).second) events_.try_send(HotkeyEvent{id, HotkeyEventKind::pressed});
                return;
            }
            return;
        }
        // The modifiers may be gone by the time the key comes up; the key decides.
        for (auto it = held_.begin(); it != held_.end();) {
            auto reg = registrations_.find(*it);
            if (reg != registrations_.end() && reg->second.keycode == keycode) {
                events_.try_send(HotkeyEvent{*it, HotkeyEventKind::released});
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    std::vector<unsigned> lock_variants() const {
        std::vector<unsigned> v{0, LockMask};
        if (masks_.num_lock != 0 && masks_.num_lock != LockMask) {
            v.push_back(masks_.num_lock);
            v.push_back(masks_.num_lock | LockMask);
        }
        return v;
    }

    MpscSender<HotkeyEvent> events_;
    x11::ModifierMasks masks_;
    std::map<uint32_t, Registration> registrations_;
    std::set<uint32_t> held_;
};

class X11GlobalHotkeys final : public GlobalHotkeys {
public:
    X11GlobalHotkeys(x11::XDisplay display, std::pair<MpscSender<HotkeyEvent>, MpscReceiver<HotkeyEvent>> channel)
        : grabs_(std::make_unique<HotkeyGrabs>(std::move(channel.first))),
          events_(std::move(channel.second)),
          thread_("hotkeys", std::move(display),
                  [grabs = grabs_.get()](Display* d, XEvent& e) { grabs->on_event(d, e); }) {}

    Result<void> init() {
        return thread_.call<void>([this](Display* d) -> Result<void> {
            grabs_->init(d);
            return ok();
        });
    }

    Result<void> register_hotkey(uint32_t id, const Accelerator& accelerator) override {
        return thread_.call<void>([&](Display* d) -> Result<void> { return grabs_->add(d, id, accelerator); });
    }

    Result<void> unregister_hotkey(uint32_t id) override {
        return thread_.call<void>([&](Display* d) -> Result<void> { return grabs_->remove(d, id); });
    }

    std::optional<HotkeyEvent> try_next_event() override {
        std::lock_guard lock(receive_mutex_);
        return events_.try_recv();
    }

private:
    // Declared before the thread so it outlives it.
    std::unique_ptr<HotkeyGrabs> grabs_;
    std::mutex receive_mutex_;  // one receiver, but the poll may come from more than one thread
    MpscReceiver<HotkeyEvent> events_;
    x11::ServiceThread thread_;
};

}  // namespace

Result<std::unique_ptr<GlobalHotkeys>> create_x11_global_hotkeys() {
    auto display = x11::XDisplay::open();
    if (!display) return fail(std::move(display).error().context("Cannot create the hotkey manager"));
    auto hotkeys = std::make_unique<X11GlobalHotkeys>(std::move(*display), unbounded_channel<HotkeyEvent>());
    MOXU_TRY(hotkeys->init());
    return std::unique_ptr<GlobalHotkeys>(std::move(hotkeys));
}

}  // namespace moxu::platform
