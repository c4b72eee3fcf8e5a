// Hotkeys against a real X server: xdotool presses keys, a second client plays the program
// that holds a combination already.

#include "platform/global_hotkeys.h"

#include <gtest/gtest.h>

#include "platform/x11_input_test_support.h"
#include "support/temp_home.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace moxu::platform {
namespace {

using test::eventually;
using test::OtherClient;
using test::xdotool;

// Gives each test a manager of its own, destroyed with the fixture, so the same small ids can be
// used again from test to test.
class GlobalHotkeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = create_global_hotkeys();
        ASSERT_TRUE(created) << created.error().render();
        hotkeys_ = std::move(*created);
    }

    // Key events cross the X server and arrive some time after xdotool ends, so this polls until
    // one is there. A successful poll takes the event off the queue, which is why the lambda
    // stores it instead of only testing for it. If eventually gives up, the result is nullopt and
    // the caller's comparison fails.
    std::optional<HotkeyEvent> next_event() {
        std::optional<HotkeyEvent> event;
        eventually([&] { return (event = hotkeys_->try_next_event()).has_value(); });
        return event;
    }

    std::unique_ptr<GlobalHotkeys> hotkeys_;
};

TEST_F(GlobalHotkeysTest, PressAndReleaseArriveWithTheirId) {
    ASSERT_TRUE(hotkeys_->register_hotkey(0x00060041, {kModControl | kModShift, key::function_key(7)}));
    EXPECT_FALSE(hotkeys_->try_next_event().has_value());  // nothing queued, and no waiting

    ASSERT_EQ(xdotool("key ctrl+shift+F7"), 0);
    EXPECT_EQ(next_event(), (HotkeyEvent{0x00060041, HotkeyEventKind::pressed}));
    EXPECT_EQ(next_event(), (HotkeyEvent{0x00060041, HotkeyEventKind::released}));
    // One keystroke gives exactly two events; a third would show up here.
    EXPECT_FALSE(hotkeys_->try_next_event().has_value());
}

TEST_F(GlobalHotkeysTest, HeldKeyGivesOnePressAndOneRelease) {
    // Xvfb repeats a held key (about 25 times a second after 660 ms): those repeats are dropped.
    ASSERT_TRUE(hotkeys_->register_hotkey(3, {kModControl | kModShift, key::function_key(3)}));
    // The key is down for 1.2 s and repeats start after 0.66 s, which leaves about 0.54 s, or some
    // 13 repeats, to be dropped.
    ASSERT_EQ(test::xdotool("keydown ctrl+shift+F3 sleep 1.2 keyup F3 keyup ctrl+shift"), 0);
    EXPECT_EQ(next_event(), (HotkeyEvent{3, HotkeyEventKind::pressed}));
    EXPECT_EQ(next_event(), (HotkeyEvent{3, HotkeyEventKind::released}));
    // A second hotkey marks the end: a repeat that slipped through would be queued ahead of id 4
    // and come out in its place.
    ASSERT_TRUE(hotkeys_->register_hotkey(4, {kModControl | kModShift, key::function_key(4)}));
    ASSERT_EQ(xdotool("key ctrl+shift+F4"), 0);
    EXPECT_EQ(next_event(), (HotkeyEvent{4, HotkeyEventKind::pressed}));  // nothing in between
}

TEST_F(GlobalHotkeysTest, OnlyTheExactModifiersTrigger) {
    ASSERT_TRUE(hotkeys_->register_hotkey(1, {kModControl | kModShift, 's'}));
    ASSERT_TRUE(hotkeys_->register_hotkey(2, {kModAlt | kModShift, key::function_key(8)}));
    // Ctrl+S (without Shift) and Ctrl+Alt+Shift+S are other combinations; F8 is the sentinel.
    ASSERT_EQ(xdotool("key ctrl+s ctrl+alt+shift+s alt+shift+F8"), 0);
    // The keys are sent in order, so a wrong trigger of id 1 would be queued first and fail this
    // comparison.
    EXPECT_EQ(next_event(), (HotkeyEvent{2, HotkeyEventKind::pressed}));
}

TEST_F(GlobalHotkeysTest, LockKeysDoNotHideTheHotkey) {
    ASSERT_TRUE(hotkeys_->register_hotkey(9, {kModControl | kModShift, key::function_key(9)}));
    OtherClient probe;
    const auto lock_state = [&] {
        unsigned state = 0;
        XkbGetIndicatorState(probe.display(), XkbUseCoreKbd, &state);
        return state;  // bit 0 CapsLock, bit 1 NumLock
    };
    struct Case {
        const char* locks;
        unsigned indicators;
    };
    // X counts Caps Lock and Num Lock as modifiers, and a key grab matches only the exact modifier
    // state. A grab for plain Ctrl+Shift+F9 would therefore miss the key while a lock is on, so
    // each lock is tried alone and then both together.
    for (const Case& c : {Case{"Num_Lock", 2u}, Case{"Caps_Lock", 1u}, Case{"Num_Lock Caps_Lock", 3u}}) {
        SCOPED_TRACE(c.locks);
        ASSERT_EQ(xdotool(std::string("key ") + c.locks), 0);
        // The mask keeps the two lock bits, so both locks on read as 1 | 2 = 3. Waiting here makes
        // sure the hotkey is pressed with the lock already in force.
        ASSERT_TRUE(eventually([&] { return (lock_state() & 3u) == c.indicators; }));
        ASSERT_EQ(xdotool("key ctrl+shift+F9"), 0);
        EXPECT_EQ(next_event(), (HotkeyEvent{9, HotkeyEventKind::pressed}));
        EXPECT_EQ(next_event(), (HotkeyEvent{9, HotkeyEventKind::released}));
        ASSERT_EQ(xdotool(std::string("key ") + c.locks), 0);  // off again
        // Lock state belongs to the server, not to a client: a lock left on would carry over into
        // the next case and into other tests on this display.
        ASSERT_TRUE(eventually([&] { return (lock_state() & 3u) == 0; }));
    }
}

TEST_F(GlobalHotkeysTest, ComboHeldByAnotherProgramIsAlreadyRegistered) {
    OtherClient other;
    Display* d = other.display();
    const KeyCode f10 = XKeysymToKeycode(d, XK_F10);
    // The server lets only one client grab a given key and modifier combination on a window, so
    // this grab on the root stands in the manager's way.
    XGrabKey(d, f10, ControlMask | ShiftMask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    // Xlib buffers requests. The round trip makes sure the server has the grab before the manager
    // asks for the same combination over another connection.
    XSync(d, False);

    auto refused = hotkeys_->register_hotkey(10, {kModControl | kModShift, key::function_key(10)});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_already_registered(refused.error()));
    EXPECT_EQ(refused.error().message(), "Hotkey is already registered");

    // Once the other program lets go, the combination is ours.
    XUngrabKey(d, f10, ControlMask | ShiftMask, DefaultRootWindow(d));
    // Without this wait the manager's request could overtake the ungrab and be refused again.
    XSync(d, False);
    ASSERT_TRUE(hotkeys_->register_hotkey(10, {kModControl | kModShift, key::function_key(10)}));
    ASSERT_EQ(xdotool("key ctrl+shift+F10"), 0);
    EXPECT_EQ(next_event(), (HotkeyEvent{10, HotkeyEventKind::pressed}));
}

TEST_F(GlobalHotkeysTest, OurOwnDuplicatesAreRefused) {
    ASSERT_TRUE(hotkeys_->register_hotkey(1, {kModControl | kModShift, 'k'}));
    struct Case {
        const char* what;
        uint32_t id;
        Accelerator accelerator;
    };
    // Id 1 holds Ctrl+Shift+K at this point. A clash in either the id or the combination is enough
    // for a refusal, and all of them give the same kind of error.
    for (const Case& c : {Case{"same combination, other id", 2, {kModControl | kModShift, 'k'}},
                          Case{"upper-case letter names the same key", 3, {kModControl | kModShift, 'K'}},
                          Case{"same id, other combination", 1, {kModControl | kModShift, 'j'}}}) {
        SCOPED_TRACE(c.what);
        auto r = hotkeys_->register_hotkey(c.id, c.accelerator);
        ASSERT_FALSE(r);
        EXPECT_TRUE(is_already_registered(r.error()));
    }
    // Keysyms for Unicode characters are 0x1000000 plus the code point, here U+2603. Only the
    // failure is checked, not its kind, because nothing else holds this combination.
    EXPECT_FALSE(hotkeys_->register_hotkey(4, {kModControl, 0x1002603}));  // a key no keyboard here has
}

TEST_F(GlobalHotkeysTest, UnregisteredComboIsGivenBack) {
    ASSERT_TRUE(hotkeys_->register_hotkey(5, {kModControl | kModShift, key::function_key(11)}));
    ASSERT_TRUE(hotkeys_->register_hotkey(6, {kModControl | kModShift, key::function_key(6)}));
    ASSERT_TRUE(hotkeys_->unregister_hotkey(5));
    // The first call removed id 5, so a second one has nothing to release and reports failure.
    EXPECT_FALSE(hotkeys_->unregister_hotkey(5));

    // F11 is pressed first, so an event from it would be read before the one from F6.
    ASSERT_EQ(xdotool("key ctrl+shift+F11 ctrl+shift+F6"), 0);
    EXPECT_EQ(next_event(), (HotkeyEvent{6, HotkeyEventKind::pressed}));  // F11 gave nothing before it

    // Given back for real: another program can take it now, and then it is no longer ours to take.
    OtherClient other;
    Display* d = other.display();
    const KeyCode f11 = XKeysymToKeycode(d, XK_F11);
    XGrabKey(d, f11, ControlMask | ShiftMask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    // Id 5 and its combination are both free within the manager, so this refusal has to come from
    // the other client's grab.
    auto taken = hotkeys_->register_hotkey(5, {kModControl | kModShift, key::function_key(11)});
    ASSERT_FALSE(taken);
    EXPECT_TRUE(is_already_registered(taken.error()));
}

TEST(GlobalHotkeysLifetime, ShutdownLeavesNoThreadConnectionOrGrab) {
    // Both counts are taken before the manager exists, so whatever it leaves behind shows up as a
    // difference after the block.
    const size_t threads = test::thread_count();
    const size_t fds = test::open_fd_count();
    {
        auto hotkeys = create_global_hotkeys();
        ASSERT_TRUE(hotkeys);
        ASSERT_TRUE((*hotkeys)->register_hotkey(1, {kModControl | kModShift, key::function_key(12)}));
        // A running manager costs exactly one extra thread.
        EXPECT_EQ(test::thread_count(), threads + 1);
    }
    // A joined thread leaves /proc a moment after the join returns.
    EXPECT_TRUE(test::eventually([&] { return test::thread_count() == threads; }));
    EXPECT_EQ(test::open_fd_count(), fds);

    auto again = create_global_hotkeys();
    ASSERT_TRUE(again);
    // A grab left over from the first manager would make this registration fail.
    EXPECT_TRUE((*again)->register_hotkey(1, {kModControl | kModShift, key::function_key(12)}));
}

TEST(GlobalHotkeysLifetime, LostDisplayFailsCallsInsteadOfHanging) {
    // The test kills its X server, so it needs a private one; the other tests keep the shared
    // display.
    test::PrivateXServer server;
    ASSERT_TRUE(server.running());
    std::unique_ptr<GlobalHotkeys> hotkeys;
    {
        // DISPLAY has to name the private server only while the manager connects. The manager is
        // then moved out so that it outlives this block.
        test::ScopedEnv env;
        env.set("DISPLAY", server.display());
        auto created = create_global_hotkeys();
        ASSERT_TRUE(created) << created.error().render();
        hotkeys = std::move(*created);
    }
    ASSERT_TRUE(hotkeys->register_hotkey(1, {kModControl | kModShift, 'a'}));
    // Counted while the listening thread is still running, so its end shows as one thread less.
    const size_t threads = test::thread_count();
    server.stop();
    // The id and the combination are both new, so the failure comes from the lost connection and
    // not from a duplicate.
    EXPECT_FALSE(hotkeys->register_hotkey(2, {kModControl | kModShift, 'b'}));
    EXPECT_FALSE(hotkeys->try_next_event());
    // The listening thread ended by itself; destroying the manager still works.
    EXPECT_TRUE(test::eventually([&] { return test::thread_count() == threads - 1; }));
    hotkeys.reset();
}

}  // namespace
}  // namespace moxu::platform
