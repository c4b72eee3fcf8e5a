#include "automation/script_engine/lexer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace moxu::script_engine {
namespace {

std::string describe(const std::vector<ScriptToken>& tokens) {
    std::string out;
    for (const auto& t : tokens) {
        if (!out.empty()) out += ' ';
        out += token_kind_name(t.kind);
        if (t.kind == TokenKind::Int) out += fmt::format(":{}", t.int_value());
        if (t.kind == TokenKind::Float) out += fmt::format(":{}", t.float_value());
        if (t.kind == TokenKind::Str) out += ":\"" + t.text() + "\"";
        if (t.kind == TokenKind::Ident) out += ":" + t.text();
    }
    return out;
}

struct LexCase {
    std::string script;
    std::string tokens;
};

TEST(ScriptLexer, TokenSequences) {
    const LexCase cases[] = {
        {"", "End"},
        {" \t\r\n // only a comment\n  // and another", "End"},
        {"let x = 10;", "Let Ident:x Assign Int:10 Semicolon End"},
        {"1.2.3", "Float:1.2 Dot Int:3 End"},
        {"0.5.5", "Float:0.5 Dot Int:5 End"},
        {"3.14 3.", "Float:3.14 Int:3 Dot End"},
        {"5.len()", "Int:5 Dot Ident:len LParen RParen End"},
        {"12abc", "Int:12 Ident:abc End"},
        {"007", "Int:7 End"},
        {"true false truex", "Int:1 Int:0 Ident:truex End"},
        {"Let IF True", "Ident:Let Ident:IF Ident:True End"},
        {"for in if else continue break", "For In If Else Continue Break End"},
        {"9223372036854775807", "Int:9223372036854775807 End"},
        {"9223372036854775808", "Int:0 End"},
        {"99999999999999999999999", "Int:0 End"},
        {"a//b\nc", "Ident:a Ident:c End"},
        {"a / /b", "Ident:a Slash Slash Ident:b End"},
        {"a/", "Ident:a Slash End"},
        {"! != + += = == < <= > >= && || - * ( ) { } [ ] , ; .",
         "Not NotEq Plus PlusAssign Assign EqEq Lt LtEq Gt GtEq AndAnd OrOr Minus Star LParen RParen LBrace RBrace "
         "LBracket RBracket Comma Semicolon Dot End"},
        {"!!=<==", "Not NotEq LtEq Assign End"},
        {"x-=1", "Ident:x Minus Assign Int:1 End"},
        {"\"abc\"", "Str:\"abc\" End"},
        {"\"a\\tb\\rc\\nd\"", "Str:\"a\tb\rc\nd\" End"},
        {"\"\\q\\\"\\\\\"", "Str:\"q\"\\\" End"},
        {"\"never closed\nlet x = 1;", "Str:\"never closed\nlet x = 1;\" End"},
        {"\"ends in a backslash\\", "Str:\"ends in a backslash\\\" End"},
        {"\"// not a comment\"", "Str:\"// not a comment\" End"},
        {"é1 _x naïve", "Ident:é1 Ident:_x Ident:naïve End"},
        {"x٣ ٣x", "Ident:x٣ Ident:x End"},  // other digits continue a name but cannot start one
        {"a\u00A0b\u3000c\u2028d\u0085e\u1680f\u200Ag\u205Fh\u000Bi\u000Cj", "Ident:a Ident:b Ident:c Ident:d Ident:e Ident:f Ident:g Ident:h Ident:i Ident:j End"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(tokenize(c.script)), c.tokens) << c.script;
}

TEST(ScriptLexer, FloatsBeyondTheRangeRoundToInfinityOrZero) {
    EXPECT_EQ(describe(tokenize("1" + std::string(400, '0') + ".5")), "Float:inf End");
    EXPECT_EQ(describe(tokenize("0." + std::string(400, '0') + "1")), "Float:0 End");
    EXPECT_EQ(describe(tokenize("0.1000000000000000055511151231257827")), "Float:0.1 End");
}

TEST(ScriptLexer, DropsEveryUnknownCharacter) {
    const char* dropped[] = {"%", ":", "?", "#", "^", "~", "'", "`", "\\", "&", "|", "€", "@", "$", "\u200B", "\xff"};
    for (const char* c : dropped) {
        EXPECT_EQ(describe(tokenize(std::string("x") + c + "y")), "Ident:x Ident:y End") << c;
        EXPECT_EQ(describe(tokenize(std::string("x ") + c)), "Ident:x End") << c;
    }
}

TEST(ScriptLexer, EqualityComparesKindAndPayload) {
    EXPECT_EQ(ScriptToken::integer(1), ScriptToken::integer(1));
    EXPECT_NE(ScriptToken::integer(1), ScriptToken::integer(2));
    EXPECT_NE(ScriptToken::integer(1), ScriptToken::floating(1.0));
    EXPECT_EQ(ScriptToken::ident("a"), ScriptToken::ident("a"));
    EXPECT_NE(ScriptToken::ident("a"), ScriptToken::str("a"));
    EXPECT_EQ(ScriptToken::of(TokenKind::Plus), ScriptToken::of(TokenKind::Plus));
}

TEST(ScriptLexer, WhiteSpaceTableIsTheUnicodeProperty) {
    const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                              0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : white) EXPECT_TRUE(is_unicode_white_space(c)) << uint32_t(c);
    const char32_t not_white[] = {0x1C, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, U'a', 0};
    for (char32_t c : not_white) EXPECT_FALSE(is_unicode_white_space(c)) << uint32_t(c);
}

TEST(ScriptLexer, MalformedUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
    EXPECT_EQ(utf8_lossy("\xe2\x82"), "\uFFFD");           // a cut-off sequence is one replacement
    EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // no surrogates
    EXPECT_EQ(utf8_lossy("Olá €"), "Olá €");
    EXPECT_EQ(describe(tokenize("\"a\xff\"")), "Str:\"a\uFFFD\" End");
}

}  // namespace
}  // namespace moxu::script_engine
