/*
 * Checks the RFC 3339 reader and writer against fixed tables, then the shape of generated UUIDs
 * and the trimming of Unicode white space. A time is held as whole seconds since 1970 plus
 * nanoseconds, and a refused text comes back as an empty optional. The table loops use EXPECT, so
 * one failing row does not hide the rows after it.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/random.h"
#include "core/time_util.h"

namespace moxu {
namespace {

constexpr int64_t k20240102T030405Z = 1704164645;

TEST(Rfc3339, ParsesTheFormsAndConvertsToUtc) {
    struct Case {
        const char* text;
        std::optional<UtcTime> expected;
    };
    // An offset is subtracted to reach UTC: 03:04:05+02:00 is 7200 seconds earlier than 03:04:05Z.
    // U+2212 counts as a minus sign, and its literal is split because the hex escape would
    // otherwise swallow the digits of "01:00". Digits past the ninth are cut, and the leap second
    // 23:59:60 folds onto 23:59:59.
    const Case cases[] = {
        {"2024-01-02T03:04:05Z", UtcTime{k20240102T030405Z, 0}},
        {"2024-01-02t03:04:05z", UtcTime{k20240102T030405Z, 0}},
        {"2024-01-02 03:04:05+02:00", UtcTime{k20240102T030405Z - 7200, 0}},
        {"2024-01-02T03:04:05-01:30", UtcTime{k20240102T030405Z + 5400, 0}},
        {"2024-01-02T03:04:05\xE2\x88\x92" "01:00", UtcTime{k20240102T030405Z + 3600, 0}},
        {"2024-01-02T03:04:05.5Z", UtcTime{k20240102T030405Z, 500000000}},
        {"2024-01-02T03:04:05.123456789123Z", UtcTime{k20240102T030405Z, 123456789}},
        {"2016-12-31T23:59:60Z", UtcTime{1483228799, 0}},
        {"1969-12-31T23:59:59Z", UtcTime{-1, 0}},
        {"2024-01-02T03:04:05", std::nullopt},
        {"2024-01-02T03:04:05+0200", std::nullopt},
        {"2024-01-02T03:04:05.Z", std::nullopt},
        {"2024-02-30T03:04:05Z", std::nullopt},
        {"2024-01-02T24:04:05Z", std::nullopt},
        {"2024-01-02T03:04:05Z ", std::nullopt},
        {"2024-1-02T03:04:05Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

TEST(Rfc3339, WritesTheShortestExactFraction) {
    // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing:
    // 120000000 ns gives ".120", not ".12".
    const std::pair<UtcTime, const char*> cases[] = {
        {{k20240102T030405Z, 0}, "2024-01-02T03:04:05Z"},
        {{k20240102T030405Z, 120000000}, "2024-01-02T03:04:05.120Z"},
        {{k20240102T030405Z, 123456000}, "2024-01-02T03:04:05.123456Z"},
        {{k20240102T030405Z, 1}, "2024-01-02T03:04:05.000000001Z"},
        {{-1, 0}, "1969-12-31T23:59:59Z"},
    };
    for (const auto& [t, text] : cases) {
        EXPECT_EQ(format_rfc3339(t), text);
        EXPECT_EQ(parse_rfc3339(text), t);
    }
}

TEST(Rfc3339, WhatIsWrittenReadsBackAlsoOutsideFourDigitYears) {
    // Times outside the years 0000 to 9999 are clamped to the nearest end, nanoseconds included:
    // 253402300800 is one second too late and becomes the last nanosecond of 9999.
    const std::pair<UtcTime, std::string> cases[] = {
        {{253402300799, 0}, "9999-12-31T23:59:59Z"},
        {{253402300800, 0}, "9999-12-31T23:59:59.999999999Z"},
        {{INT64_MAX, 5}, "9999-12-31T23:59:59.999999999Z"},
        {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
        {{-62167219201, 7}, "0000-01-01T00:00:00Z"},
        {{INT64_MIN, 0}, "0000-01-01T00:00:00Z"},
    };
    for (const auto& [t, text] : cases) {
        EXPECT_EQ(format_rfc3339(t), text) << t.seconds;
        // Only readability is checked, since a clamped time cannot read back as the value it came
        // from.
        EXPECT_TRUE(parse_rfc3339(format_rfc3339(t))) << t.seconds;
    }
}

TEST(Uuid, IsVersion4LowerCaseAndFresh) {
    const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::string a = uuid_v4();
    EXPECT_TRUE(std::regex_match(a, pattern)) << a;
    EXPECT_NE(a, uuid_v4());
}

}  // namespace
}  // namespace moxu

#include "core/text.h"

namespace moxu {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    // The byte FF is not valid UTF-8; it must stay while the space after it still goes.
    const std::pair<const char*, const char*> cases[] = {
        {"  abc \t\n", "abc"},
        {"\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8", "x y"},  // NBSP, ideographic space, line separator
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // zero-width space is not White_Space
        {"   ", ""},
        {"", ""},
        {"\xFFx ", "\xFFx"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace moxu
