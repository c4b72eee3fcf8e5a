#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace moxu {
namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    char32_t first;  // the first character's code point when valid
};

const Utf8Case kUtf8Cases[] = {
    {"ascii", "A", true, U'A'},
    {"two bytes", "\xC3\xA9", true, 0xE9},
    {"three bytes", "\xE2\x82\xAC", true, 0x20AC},
    {"four bytes", "\xF0\x9F\x98\x80", true, 0x1F600},
    {"highest code point", "\xF4\x8F\xBF\xBF", true, 0x10FFFF},
    {"last before surrogates", "\xED\x9F\xBF", true, 0xD7FF},
    {"overlong NUL", "\xC0\x80", false, 0},
    {"overlong space", "\xC0\xA0", false, 0},
    {"overlong three bytes", "\xE0\x80\xAF", false, 0},
    {"overlong four bytes", "\xF0\x80\x80\xAF", false, 0},
    {"surrogate", "\xED\xA0\x80", false, 0},
    {"past U+10FFFF", "\xF4\x90\x80\x80", false, 0},
    {"F5 lead", "\xF5\x80\x80\x80", false, 0},
    {"FF byte", "\xFF", false, 0},
    {"stray continuation", "\x80", false, 0},
    {"truncated two bytes", "\xC3", false, 0},
    {"truncated four bytes", "\xF0\x9F\x98", false, 0},
    {"bad continuation", "\xE2\x28\xA1", false, 0},
};

TEST(Utf8, ValidatorAndDecoderAgreeOnEveryForm) {
    for (const Utf8Case& c : kUtf8Cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        // The same bytes after a long ASCII run, so the fast path hands over to the decoder.
        const std::string padded = std::string(19, 'x') + c.bytes + "yz";
        EXPECT_EQ(is_valid_utf8(padded), c.valid);
        if (!c.valid) {
            EXPECT_EQ(find_invalid_utf8(padded), 19u);
        }
        const Utf8Char decoded = decode_utf8_at(c.bytes, 0);
        EXPECT_EQ(decoded.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(decoded.code_point, c.first);
            EXPECT_EQ(decoded.length, c.bytes.size());
            std::string encoded;
            append_utf8(encoded, c.first);
            EXPECT_EQ(encoded, c.bytes);
        }
    }
}

// The decoder's answer, character by character: what the validator's word-at-a-time fast path
// must agree with.
size_t first_invalid_by_decoder(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8_at(text, i);
        if (!c.valid) return i;
        i += c.length;
    }
    return std::string_view::npos;
}

TEST(Utf8, ValidatorAgreesWithTheDecoderAcrossWordBoundaries) {
    // Every form at every place around the 8- and 64-byte steps, at the very end of the text
    // (where multi-byte forms are cut off) and followed by more ASCII or more non-ASCII text.
    for (const Utf8Case& c : kUtf8Cases) {
        SCOPED_TRACE(c.name);
        for (size_t offset = 0; offset <= 137; ++offset) {
            SCOPED_TRACE(offset);
            const std::string before(offset, 'a');
            for (const std::string& after : {std::string(), std::string("bcdefghijklmnopq"), std::string("\xC3\xA9z"),
                                             std::string(70, 'r')}) {
                const std::string text = before + c.bytes + after;
                const size_t expected = first_invalid_by_decoder(text);
                EXPECT_EQ(find_invalid_utf8(text), expected);
                EXPECT_EQ(expected == std::string_view::npos, c.valid);
                // Every cut of the form at the end of the text.
                for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
                    const std::string cut_text = before + c.bytes.substr(0, cut);
                    EXPECT_EQ(find_invalid_utf8(cut_text), first_invalid_by_decoder(cut_text)) << "cut " << cut;
                }
            }
        }
    }
}

TEST(Utf8, ValidatorAgreesWithTheDecoderOnEveryTwoAndThreeByteSequence) {
    std::string text(10, 'a');
    for (unsigned a = 0x80; a <= 0xFF; ++a) {
        for (unsigned b = 0; b <= 0xFF; ++b) {
            text.resize(7);
            text += char(a);
            text += char(b);
            ASSERT_EQ(find_invalid_utf8(text), first_invalid_by_decoder(text)) << a << " " << b;
            for (unsigned c : {0x00u, 0x41u, 0x7Fu, 0x80u, 0x9Fu, 0xA0u, 0xBFu, 0xC0u, 0xFFu}) {
                text.resize(9);
                text += char(c);
                ASSERT_EQ(find_invalid_utf8(text), first_invalid_by_decoder(text)) << a << " " << b << " " << c;
                text += "\x8F";
                ASSERT_EQ(find_invalid_utf8(text), first_invalid_by_decoder(text)) << a << " " << b << " " << c;
            }
        }
    }
}

TEST(Utf8, TrimKeepsEveryMalformedFormAsText) {
    for (const Utf8Case& c : kUtf8Cases) {
        SCOPED_TRACE(c.name);
        const std::string text = " \xC2\xA0" + c.bytes + "\xE3\x80\x80 ";
        EXPECT_EQ(trim_white_space(text), c.bytes);
        // An overlong space is not a space, at either end.
        EXPECT_EQ(trim_white_space("\xC0\xA0" + c.bytes + "\xC0\xA0"), "\xC0\xA0" + c.bytes + "\xC0\xA0");
    }
}

TEST(Utf8, DecoderMarksTruncationAndSkipsTheLongestGoodPrefix) {
    const Utf8Char cut = decode_utf8_at("\xF0\x9F\x98", 0);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.length, 3u);
    const Utf8Char broken = decode_utf8_at("\xE2\x82(", 0);
    EXPECT_FALSE(broken.truncated);
    EXPECT_EQ(broken.length, 2u);
    EXPECT_EQ(decode_utf8_at("\xED\xA0\x80", 0).length, 1u);
    std::string replaced;
    append_utf8(replaced, 0xD800);
    EXPECT_EQ(replaced, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace moxu
