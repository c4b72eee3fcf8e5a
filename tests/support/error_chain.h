#pragma once
// Checks on an Error's chain of causes that several test files share.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/error.h"

namespace moxu::test {

// The chain's innermost messages are `innermost_first`, given outermost first as they render.
inline void expect_chain_ends_with(const Error& error, std::vector<std::string> innermost_first) {
    std::reverse(innermost_first.begin(), innermost_first.end());
    auto chain = error.chain();
    ASSERT_GE(chain.size(), innermost_first.size()) << error.render();
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + innermost_first.size()), innermost_first)
        << error.render();
}

}  // namespace moxu::test
