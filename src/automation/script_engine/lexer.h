#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/text.h"

namespace moxu::script_engine {

enum class TokenKind : uint8_t {
    Int, Float, Str, Let, For, In, If, Else, Continue, Break,
    Not, Minus, Plus, Star, Slash, Assign, PlusAssign, EqEq, NotEq, Lt, Gt, LtEq, GtEq,
    AndAnd, OrOr, LParen, RParen, LBrace, RBrace, LBracket, RBracket, Comma, Semicolon, Dot,
    Ident, End,
};

std::string_view token_kind_name(TokenKind kind);

// Int carries int64_t, Float double, Str and Ident the text; the rest carry nothing.
struct ScriptToken {
    TokenKind kind = TokenKind::End;
    std::variant<std::monostate, int64_t, double, std::string> payload;

    static ScriptToken of(TokenKind k) { return ScriptToken{k, std::monostate{}}; }
    static ScriptToken integer(int64_t v) { return ScriptToken{TokenKind::Int, v}; }
    static ScriptToken floating(double v) { return ScriptToken{TokenKind::Float, v}; }
    static ScriptToken str(std::string s) { return ScriptToken{TokenKind::Str, std::move(s)}; }
    static ScriptToken ident(std::string s) { return ScriptToken{TokenKind::Ident, std::move(s)}; }

    int64_t int_value() const { return std::get<int64_t>(payload); }
    double float_value() const { return std::get<double>(payload); }
    const std::string& text() const { return std::get<std::string>(payload); }

    bool operator==(const ScriptToken&) const = default;
};

// Never fails: unknown characters are dropped and the list always ends with exactly one End.
std::vector<ScriptToken> tokenize(std::string_view script);

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);

// Decodes UTF-8; every malformed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
// The text with every malformed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace moxu::script_engine
