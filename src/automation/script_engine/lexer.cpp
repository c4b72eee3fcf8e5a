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
constexpr char32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001,
    0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
    0x202F, 0x205F, 0x3000,
};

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

bool is_white_space(char32_t c) {
    return std::find(std::begin(kWhiteSpace), std::end(kWhiteSpace), c) != std::end(kWhiteSpace);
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
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) { out.push_back(b); ++i; continue; }
        size_t need;
        char32_t cp;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) { need = 1; cp = b & 0x1F; }
        else if (b >= 0xE0 && b <= 0xEF) {
            need = 2; cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3; cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else { out.push_back(0xFFFD); ++i; continue; }
        // A malformed sequence is replaced once for its longest valid prefix.
        size_t j = i + 1;
        bool ok = true;
        for (size_t k = 0; k < need; ++k, ++j) {
            unsigned char c = j < n ? p[j] : 0;
            unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (j >= n || c < l || c > h) { ok = false; break; }
            cp = (cp << 6) | (c & 0x3F);
        }
        out.push_back(ok ? cp : char32_t(0xFFFD));
        i = j;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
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
        if (is_white_space(c)) { ++i; continue; }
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
