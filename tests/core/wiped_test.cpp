#include "core/wiped.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace moxu {
namespace {

// The bytes a string's buffer still holds, past its size up to its capacity.
bool buffer_is_zero(const std::string& s, size_t n) {
    return std::all_of(s.data(), s.data() + n, [](char c) { return c == 0; });
}

TEST(Wiped, EmptyHoldersComeAndGoWithoutStorage) {
    // An empty vector has no buffer at all: the wipe must not hand a null pointer on.
    { WipedBytes empty; }
    { WipedBytes empty{std::vector<uint8_t>()}; empty.wipe(); }
    { WipedText empty; empty.wipe(); }
    WipedBytes moved{std::vector<uint8_t>{1, 2, 3}};
    WipedBytes taker(std::move(moved));
    EXPECT_TRUE(moved->empty());
    EXPECT_EQ(taker->size(), 3u);
}

TEST(Wiped, TakingOverOrMovingWipesTheSource) {
    // A short string lives inside the object, so a plain move would leave its bytes behind.
    std::string plain = "secret";
    WipedText first(std::move(plain));
    EXPECT_TRUE(plain.empty());
    EXPECT_TRUE(buffer_is_zero(plain, 6));
    EXPECT_EQ(*first, "secret");

    WipedText second(std::move(first));
    EXPECT_EQ(*second, "secret");
    EXPECT_TRUE(first->empty());
    EXPECT_TRUE(buffer_is_zero(*first, 6));

    WipedText third;
    third = std::move(second);
    EXPECT_EQ(*third, "secret");
    EXPECT_TRUE(buffer_is_zero(*second, 6));

    WipedKey<4> key;
    *key = {1, 2, 3, 4};
    WipedKey<4> key_copy(std::move(key));
    EXPECT_EQ(*key_copy, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(*key, (std::array<uint8_t, 4>{}));
}

}  // namespace
}  // namespace moxu
