#pragma once

// GlobalHotkeys without a display, for the unit tests of the hotkey service: the test decides
// which combinations other programs hold and presses hotkeys itself.

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/channels.h"
#include "platform/global_hotkeys.h"

namespace moxu::test {

class FakeGlobalHotkeys : public platform::GlobalHotkeys {
public:
    FakeGlobalHotkeys() : FakeGlobalHotkeys(unbounded_channel<platform::HotkeyEvent>()) {}

    Result<void> register_hotkey(uint32_t id, const platform::Accelerator& accelerator) override {
        std::lock_guard lock(mutex_);
        ++register_calls_;
        const auto combination = normalised(accelerator);
        if (taken_by_others_.count(combination) || registered_.count(id)) return already();
        for (const auto& [other_id, other] : registered_)
            if (other == combination) return already();
        registered_[id] = combination;
        return {};
    }

    Result<void> unregister_hotkey(uint32_t id) override {
        std::lock_guard lock(mutex_);
        ++unregister_calls_;
        if (registered_.erase(id) == 0) return fail("Hotkey is not registered");
        return {};
    }

    std::optional<platform::HotkeyEvent> try_next_event() override { return events_rx_.try_recv(); }

    // --- test controls -------------------------------------------------------------------
    // Another program holds this combination: registering it fails as "already registered".
    void hold_by_other_program(const platform::Accelerator& accelerator) {
        std::lock_guard lock(mutex_);
        taken_by_others_.insert(normalised(accelerator));
    }
    // Queues a press (and, unless told otherwise, a release) of `id`, as the user would.
    void press(uint32_t id, bool with_release = true) {
        events_tx_.try_send({id, platform::HotkeyEventKind::pressed});
        if (with_release) events_tx_.try_send({id, platform::HotkeyEventKind::released});
    }
    bool is_registered(uint32_t id) const {
        std::lock_guard lock(mutex_);
        return registered_.count(id) > 0;
    }
    std::map<uint32_t, platform::Accelerator> registered() const {
        std::lock_guard lock(mutex_);
        return registered_;
    }
    int register_calls() const {
        std::lock_guard lock(mutex_);
        return register_calls_;
    }
    int unregister_calls() const {
        std::lock_guard lock(mutex_);
        return unregister_calls_;
    }

private:
    explicit FakeGlobalHotkeys(std::pair<MpscSender<platform::HotkeyEvent>, MpscReceiver<platform::HotkeyEvent>> ch)
        : events_tx_(std::move(ch.first)), events_rx_(std::move(ch.second)) {}

    static platform::Accelerator normalised(platform::Accelerator a) {
        if (a.keysym >= 'A' && a.keysym <= 'Z') a.keysym += 'a' - 'A';
        return a;
    }
    static Unexpected already() {
        return fail(Error("Hotkey is already registered", platform::kHotkeyAlreadyRegistered));
    }

    struct Less {
        bool operator()(const platform::Accelerator& a, const platform::Accelerator& b) const {
            return std::pair(a.modifiers, a.keysym) < std::pair(b.modifiers, b.keysym);
        }
    };

    mutable std::mutex mutex_;
    std::map<uint32_t, platform::Accelerator> registered_;
    std::set<platform::Accelerator, Less> taken_by_others_;
    int register_calls_ = 0;
    int unregister_calls_ = 0;
    MpscSender<platform::HotkeyEvent> events_tx_;
    MpscReceiver<platform::HotkeyEvent> events_rx_;
};

}  // namespace moxu::test
