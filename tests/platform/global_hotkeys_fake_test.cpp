// The fake keeps the contract of the X11 hotkey manager that the hotkey service relies on.

#include <gtest/gtest.h>

#include "support/fakes/fake_global_hotkeys.h"

namespace moxu::platform {
namespace {

TEST(FakeGlobalHotkeys, RefusesTakenCombinationsLikeTheRealManager) {
    test::FakeGlobalHotkeys hotkeys;
    // Held as 'q' and asked for as 'Q': both name the same key, so letter case must not get a
    // combination past the refusal.
    hotkeys.hold_by_other_program({kModControl, 'q'});
    auto taken = hotkeys.register_hotkey(1, {kModControl, 'Q'});
    ASSERT_FALSE(taken);
    EXPECT_TRUE(is_already_registered(taken.error()));

    ASSERT_TRUE(hotkeys.register_hotkey(2, {kModControl, 's'}));
    // Id 3 is new, so only the combination held under id 2 can cause this refusal.
    EXPECT_TRUE(is_already_registered(hotkeys.register_hotkey(3, {kModControl, 's'}).error()));
    EXPECT_TRUE(hotkeys.unregister_hotkey(2));
    EXPECT_FALSE(hotkeys.unregister_hotkey(2));
}

TEST(FakeGlobalHotkeys, PressesQueueAndDrainWithoutWaiting) {
    test::FakeGlobalHotkeys hotkeys;
    EXPECT_FALSE(hotkeys.try_next_event());
    hotkeys.press(7);
    // One press() queues two events with its id, pressed before released, and the poll after them
    // finds nothing.
    EXPECT_EQ(hotkeys.try_next_event(), (HotkeyEvent{7, HotkeyEventKind::pressed}));
    EXPECT_EQ(hotkeys.try_next_event(), (HotkeyEvent{7, HotkeyEventKind::released}));
    EXPECT_FALSE(hotkeys.try_next_event());
}

}  // namespace
}  // namespace moxu::platform
