/*
 * Checks that the observer fake hands typed strokes to its handler and refuses to take over Print
 * Screen while another program holds the key.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/fakes/fake_keyboard_observer.h"

namespace moxu::platform {
namespace {

TEST(FakeKeyboardObserver, TypedStrokesReachTheHandlerAndTakeoverCanBeRefused) {
    std::vector<KeyStroke> seen;
    test::FakeKeyboardObserver observer([&](const KeyStroke& s) { seen.push_back(s); }, "paste-monitor");
    observer.type({'v', kModControl});
    // There is no waiting here: the handler must have run by the time type() returns.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (KeyStroke{'v', kModControl}));

    observer.hold_print_by_other_program(true);
    EXPECT_FALSE(observer.set_print_takeover(true));
    EXPECT_TRUE(observer.other_programs_get_print());
    observer.hold_print_by_other_program(false);
    EXPECT_TRUE(observer.set_print_takeover(true));
    EXPECT_FALSE(observer.other_programs_get_print());
}

}  // namespace
}  // namespace moxu::platform
