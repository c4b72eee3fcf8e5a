/*
 * Checks that the input fake logs the keys it is sent, follows which are held, rejects a sequence
 * as a whole when one key is missing, and reports a window once it has been activated.
 */
#include <gtest/gtest.h>

#include "support/fakes/fake_input_injection.h"

namespace moxu::platform {
namespace {

TEST(FakeInputInjection, RecordsKeysTracksStateAndActivation) {
    test::FakeInputInjection input;
    const KeyInput paste[] = {{key::control_l, true}, {'v', true}, {'v', false}, {key::control_l, false}};
    ASSERT_TRUE(input.send_keys(paste));
    EXPECT_EQ(input.sent().size(), 4u);
    // Control went down and up again within the sequence, so it ends released.
    EXPECT_FALSE(input.is_key_down(key::control_l));

    input.remove_key_from_keyboard('v');
    EXPECT_FALSE(input.send_keys(paste));
    EXPECT_EQ(input.sent().size(), 4u);  // nothing of a failed sequence is sent

    EXPECT_FALSE(input.active_window());
    ASSERT_TRUE(input.activate_window(42));
    EXPECT_EQ(input.active_window(), WindowId(42));
}

}  // namespace
}  // namespace moxu::platform
