#include "core/clipboard_item.h"

#include <gtest/gtest.h>

#include <regex>

namespace moxu {
namespace {

std::string repeat(std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

struct PreviewCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(ClipboardPreview, OneLineAtMostAHundredCharacters) {
    const std::string cyrillic = repeat("ж", 60);  // 120 bytes, 60 characters
    const std::vector<PreviewCase> cases = {
        {"empty", "", ""},
        {"crlf between words", "one\r\ntwo", "one two"},
        {"only line feeds", "\n\n\n", "   "},
        {"lone carriage return goes", "a\rb", "ab"},
        {"exactly 100", std::string(100, 'x'), std::string(100, 'x')},
        {"101 is cut", std::string(101, 'x'), std::string(100, 'x') + "..."},
        {"60 cyrillic letters fit", cyrillic, cyrillic},
        {"101 two-byte letters cut on a letter", repeat("é", 101), repeat("é", 100) + "..."},
        {"101 emoji cut on an emoji", repeat("😀", 101), repeat("😀", 100) + "..."},
        {"carriage returns do not count", std::string(98, 'x') + "\r\n" + "y", std::string(98, 'x') + " y"},
        {"a broken byte counts as one character", std::string(99, 'x') + "\xE2" + "yz",
         std::string(99, 'x') + "\xE2" + "..."},
        // Long texts are only read as far as the cut needs; what lies past it still decides.
        {"100 emoji then only carriage returns", repeat("😀", 100) + std::string(5000, '\r'), repeat("😀", 100)},
        {"100 emoji then carriage returns then one more", repeat("😀", 100) + std::string(500, '\r') + "x",
         repeat("😀", 100) + "..."},
        {"carriage returns inside the last character", repeat("😀", 99) + "\xF0\x9F\r\x98\r\r\x80",
         repeat("😀", 100)},
        {"a megabyte is cut", std::string(1 << 20, 'q'), std::string(100, 'q') + "..."},
        {"line feeds at the cut", std::string(99, 'x') + "\n\n", std::string(99, 'x') + " ..."},
        {"100 letters then only carriage returns", std::string(100, 'x') + "\r\r\r", std::string(100, 'x')},
        {"100 letters then a two-byte letter", std::string(100, 'x') + "é", std::string(100, 'x') + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(clipboard_preview(c.text), c.expected) << c.name;
}

TEST(ClipboardPreview, EightyAndEightyOneCharactersAreKeptWhole) {
    EXPECT_EQ(clipboard_preview(repeat("ç", 80)), repeat("ç", 80));
    EXPECT_EQ(clipboard_preview(repeat("ç", 81)), repeat("ç", 81));
}

TEST(MaskProtectedText, RevealsNothingOfTheText) {
    const std::string mask = "••••••••";
    for (const std::string& text : std::vector<std::string>{"", "a", "12345", "hunter22", "pässwörd", std::string(500, 'z'), repeat("密", 9)}) {
        EXPECT_EQ(mask_protected_text(text), mask) << text;
    }
    EXPECT_EQ(utf8_length(mask), 8u);
}

TEST(Utf8Length, CountsScalarValuesAndEachBrokenByteOnce) {
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("josé"), 4u);
    EXPECT_EQ(utf8_length("😀a"), 2u);
    EXPECT_EQ(utf8_length("\xF0\x9F" "a"), 3u);    // a cut emoji then a letter
    EXPECT_EQ(utf8_length("\xED\xA0\x80"), 3u);     // a surrogate is not a character
    EXPECT_EQ(utf8_length("\xC0\xAF"), 2u);         // overlong
}

TEST(ClipboardItemCreate, FillsTheFieldsFromTextAndSource) {
    ClipboardItem item = ClipboardItem::create(std::string("line one\nline two"), "Windows");
    EXPECT_TRUE(std::regex_match(item.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << item.id;
    EXPECT_EQ(item.preview, "line one line two");
    EXPECT_EQ(item.text_content, "line one\nline two");
    EXPECT_FALSE(item.from_android);
    EXPECT_FALSE(item.pinned);
    EXPECT_FALSE(item.is_protected);
    EXPECT_GT(item.created_at, 1700000000);

    EXPECT_TRUE(ClipboardItem::create(std::string("x"), "Android").from_android);
    EXPECT_FALSE(ClipboardItem::create(std::string("x"), "android").from_android);
    EXPECT_NE(ClipboardItem::create(std::string("x"), "OCR").id, ClipboardItem::create(std::string("x"), "OCR").id);

    ClipboardItem empty = ClipboardItem::create(std::nullopt, "OCR");
    EXPECT_FALSE(empty.text_content);
    EXPECT_EQ(empty.preview, "");
}

}  // namespace
}  // namespace moxu
