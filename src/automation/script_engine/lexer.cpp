#include "automation/script_engine/lexer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>

#include "automation/script_engine/unicode_tables.inc"

namespace moxu::script_engine {

namespace {

// The White_Space property, written out so that it does not depend on the C locale.

template <size_t N>
bool in_ranges(const unicode_tables::CodeRange (&table)[N], char32_t c) {
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const unicode_tables::CodeRange& r) { return v < r.first; });
    if (it == std::begin(table)) return false;
    --it;
    return c <= it->last;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool starts_identifier(char32_t c) { return c == U'_' || is_alphabetic(c); }
bool continues_identifier(char32_t c) { return c == U'_' || is_alphabetic(c) || is_numeric(c); }

TokenKind keyword_kind(std::string_view name, bool& is_keyword, int64_t& bool_value) {
    is_keyword = true;
    if (name == "let") return TokenKind::Let;
    if (name == "for") return TokenKind::For;
    if (name == "in") return TokenKind::In;
    if (name == "if") return TokenKind::If;
    if (name == "else") return TokenKind::Else;
    if (name == "continue") return TokenKind::Continue;
    if (name == "break") return TokenKind::Break;
    if (name == "true") { bool_value = 1; return TokenKind::Int; }
    if (name == "false") { bool_value = 0; return TokenKind::Int; }
    is_keyword = false;
    return TokenKind::Ident;
}

// Decimal value of an ASCII digit run; a value beyond the 64-bit range is 0 by the language's rule.
int64_t integer_value(std::u32string_view digits) {
    uint64_t value = 0;
    for (char32_t d : digits) {
        uint64_t digit = uint64_t(d - U'0');
        if (value > (uint64_t(INT64_MAX) - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return int64_t(value);
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
    static constexpr std::array<std::string_view, 36> kNames = {
        "Int", "Float", "Str", "Let", "For", "In", "If", "Else", "Continue", "Break",
        "Not", "Minus", "Plus", "Star", "Slash", "Assign", "PlusAssign", "EqEq", "NotEq", "Lt",
        "Gt", "LtEq", "GtEq", "AndAnd", "OrOr", "LParen", "RParen", "LBrace", "RBrace", "LBracket",
        "RBracket", "Comma", "Semicolon", "Dot", "Ident", "End",
    };
    return kNames[size_t(kind)];
}

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return in_ranges(unicode_tables::kAlphabetic, c);
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return is_ascii_digit(c);
    return in_ranges(unicode_tables::kNumeric, c);
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8_at(text, i);
        out.push_back(c.code_point);
        i += c.length;
    }
    return out;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decode_utf8(text)) append_utf8(out, c);
    return out;
}

std::vector<ScriptToken> tokenize(std::string_view script) {
    const std::u32string cps = decode_utf8(script);
    const size_t n = cps.size();
    std::vector<ScriptToken> tokens;
    auto at = [&](size_t i) -> char32_t { return i < n ? cps[i] : char32_t(0); };
    auto one = [&](TokenKind k) { tokens.push_back(ScriptToken::of(k)); };
    // One- or two-character operator: the second form when the next character is "=".
    auto with_eq = [&](size_t& i, TokenKind plain, TokenKind eq) {
        if (at(i + 1) == U'=') { one(eq); i += 2; } else { one(plain); i += 1; }
    };

    size_t i = 0;
    while (i < n) {
        const char32_t c = cps[i];
        if (is_unicode_white_space(c)) { ++i; continue; }
        if (c == U'"') {
            std::string text;
            ++i;
            while (i < n && cps[i] != U'"') {
                char32_t ch = cps[i];
                if (ch == U'\\' && i + 1 < n) {
                    char32_t e = cps[i + 1];
                    append_utf8(text, e == U't' ? U'\t' : e == U'r' ? U'\r' : e == U'n' ? U'\n' : e);
                    i += 2;
                } else {
                    append_utf8(text, ch);
                    ++i;
                }
            }
            if (i < n) ++i;  // the closing quote
            tokens.push_back(ScriptToken::str(std::move(text)));
            continue;
        }
        if (c == U'/' && at(i + 1) == U'/') {
            while (i < n && cps[i] != U'\n') ++i;
            continue;
        }
        if (is_ascii_digit(c)) {
            size_t start = i;
            while (i < n && is_ascii_digit(cps[i])) ++i;
            if (at(i) == U'.' && is_ascii_digit(at(i + 1))) {
                ++i;
                while (i < n && is_ascii_digit(cps[i])) ++i;
                std::string spelled;
                for (size_t k = start; k < i; ++k) spelled.push_back(char(cps[k]));
                // strtod is locale-bound ("," decimal point under some locales); from_chars is not.
                double value = 0.0;
                const char* first = spelled.data();
                auto [end, ec] = std::from_chars(first, first + spelled.size(), value);
                (void)end;
                if (ec == std::errc::result_out_of_range) {
                    // Too large rounds to infinity, too small to zero.
                    bool large = spelled.find_first_not_of('0') < spelled.find('.');
                    value = large ? std::numeric_limits<double>::infinity() : 0.0;
                }
                tokens.push_back(ScriptToken::floating(value));
            } else {
                tokens.push_back(ScriptToken::integer(integer_value(std::u32string_view(cps).substr(start, i - start))));
            }
            continue;
        }
        if (starts_identifier(c)) {
            std::string name;
            while (i < n && continues_identifier(cps[i])) append_utf8(name, cps[i++]);
            bool is_keyword = false;
            int64_t bool_value = 0;
            TokenKind kind = keyword_kind(name, is_keyword, bool_value);
            if (!is_keyword) tokens.push_back(ScriptToken::ident(std::move(name)));
            else if (kind == TokenKind::Int) tokens.push_back(ScriptToken::integer(bool_value));
            else one(kind);
            continue;
        }
        switch (c) {
            case U'!': with_eq(i, TokenKind::Not, TokenKind::NotEq); continue;
            case U'+': with_eq(i, TokenKind::Plus, TokenKind::PlusAssign); continue;
            case U'=': with_eq(i, TokenKind::Assign, TokenKind::EqEq); continue;
            case U'<': with_eq(i, TokenKind::Lt, TokenKind::LtEq); continue;
            case U'>': with_eq(i, TokenKind::Gt, TokenKind::GtEq); continue;
            case U'&':
            case U'|':
                if (at(i + 1) == c) { one(c == U'&' ? TokenKind::AndAnd : TokenKind::OrOr); i += 2; }
                else ++i;
                continue;
            case U'-': one(TokenKind::Minus); break;
            case U'*': one(TokenKind::Star); break;
            case U'/': one(TokenKind::Slash); break;
            case U'(': one(TokenKind::LParen); break;
            case U')': one(TokenKind::RParen); break;
            case U'{': one(TokenKind::LBrace); break;
            case U'}': one(TokenKind::RBrace); break;
            case U'[': one(TokenKind::LBracket); break;
            case U']': one(TokenKind::RBracket); break;
            case U',': one(TokenKind::Comma); break;
            case U';': one(TokenKind::Semicolon); break;
            case U'.': one(TokenKind::Dot); break;
            default: break;  // unknown characters are dropped
        }
        ++i;
    }
    one(TokenKind::End);
    return tokens;
}

}  // namespace moxu::script_engine
