#include "automation/script_engine/parser.h"

#include <algorithm>

#include "core/log.h"

namespace moxu::script_engine {

namespace {

using K = ScriptExpr::Kind;

int height_of(const std::vector<ScriptExpr>& items) {
    int h = 0;
    for (const auto& e : items) h = std::max(h, e.height);
    return h + 1;
}

void warn_too_deep(ScriptParser& p) {
    if (p.warned_too_deep) return;
    p.warned_too_deep = true;
    LOG_WARN("⚠️ Script nested deeper than {} levels; the deeper part was dropped", kMaxNestingDepth);
}

// Counts one level of recursion for as long as it lives.
struct DepthGuard {
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    int& depth;
};

// A tree taller than the limit is refused, so evaluating and freeing it stays shallow.
std::optional<ScriptExpr> checked(ScriptParser& p, ScriptExpr e) {
    if (e.height > kMaxNestingDepth) {
        warn_too_deep(p);
        return std::nullopt;
    }
    return e;
}

// Skips the tokens of one statement that lies beyond the depth limit, without recursion: up to
// a ";" or past its last "}" block (with any "else" blocks), never past the enclosing "}".
void skip_statement(ScriptParser& p) {
    int level = 0;
    while (true) {
        TokenKind k = p.peek();
        if (k == TokenKind::End) return;
        if (level == 0 && k == TokenKind::RBrace) return;
        p.advance();
        if (k == TokenKind::LBrace) {
            ++level;
        } else if (k == TokenKind::RBrace) {
            if (--level == 0 && p.peek() != TokenKind::Else) return;
        } else if (k == TokenKind::Semicolon && level == 0) {
            return;
        }
    }
}

// Skips one operand beyond the depth limit: prefix operators, then a bracketed group, a call
// or a single token.
void skip_operand(ScriptParser& p) {
    while (p.peek() == TokenKind::Not || p.peek() == TokenKind::Minus) p.advance();
    TokenKind k = p.peek();
    if (k == TokenKind::Ident) {
        p.advance();
        if (p.peek() != TokenKind::LParen) return;
        k = TokenKind::LParen;
    }
    if (k == TokenKind::Int || k == TokenKind::Float || k == TokenKind::Str) {
        p.advance();
        return;
    }
    if (k != TokenKind::LParen && k != TokenKind::LBracket) return;  // not an operand: left alone
    int level = 0;
    do {
        TokenKind t = p.peek();
        if (t == TokenKind::End) return;
        p.advance();
        if (t == TokenKind::LParen || t == TokenKind::LBracket) ++level;
        if (t == TokenKind::RParen || t == TokenKind::RBracket) --level;
    } while (level > 0);
}

std::optional<ScriptExpr> parse_primary(ScriptParser& p) {
    switch (p.peek()) {
        case TokenKind::Int: return ScriptExpr::integer(p.advance().int_value());
        case TokenKind::Float: return ScriptExpr::floating(p.advance().float_value());
        case TokenKind::Str: return ScriptExpr::str(std::move(std::get<std::string>(p.advance().payload)));
        case TokenKind::LParen: {
            p.advance();
            auto inner = parse_expression(p);
            p.eat(TokenKind::RParen);
            return inner;
        }
        case TokenKind::LBracket: {
            p.advance();
            std::vector<ScriptExpr> elements;
            while (p.peek() != TokenKind::RBracket && p.peek() != TokenKind::End) {
                if (auto e = parse_expression(p)) elements.push_back(std::move(*e));
                if (!p.eat(TokenKind::Comma)) break;
            }
            p.eat(TokenKind::RBracket);
            return checked(p, ScriptExpr::array(std::move(elements)));
        }
        case TokenKind::Ident: {
            std::string name = std::move(std::get<std::string>(p.advance().payload));
            if (p.peek() == TokenKind::LParen) return checked(p, ScriptExpr::call(std::move(name), parse_call_args(p)));
            return ScriptExpr::var(std::move(name));
        }
        default: return std::nullopt;
    }
}

// r.m(a) becomes m(r, a). In the statement form a "." without a name is passed over and the
// loop goes on; in the expression form it ends the loop.
std::optional<ScriptExpr> apply_method_suffixes(ScriptParser& p, ScriptExpr receiver, bool statement_form) {
    while (p.eat(TokenKind::Dot)) {
        auto name = parse_identifier(p);
        if (!name) {
            if (statement_form) continue;
            break;
        }
        std::vector<ScriptExpr> args = parse_call_args(p);
        args.insert(args.begin(), std::move(receiver));
        auto call = checked(p, ScriptExpr::call(std::move(*name), std::move(args)));
        if (!call) return std::nullopt;
        receiver = std::move(*call);
    }
    return receiver;
}

template <typename Next, typename Match>
std::optional<ScriptExpr> parse_left_assoc(ScriptParser& p, Next next, Match match) {
    auto left = next(p);
    if (!left) return std::nullopt;
    while (true) {
        auto kind = match(p.peek());
        if (!kind) return left;
        p.advance();
        auto right = next(p);
        if (!right) return std::nullopt;
        auto combined = checked(p, ScriptExpr::binary(*kind, std::move(*left), std::move(*right)));
        if (!combined) return std::nullopt;
        left = std::move(combined);
    }
}

}  // namespace

ScriptExpr ScriptExpr::integer(int64_t v) {
    ScriptExpr e;
    e.kind = K::Int;
    e.int_value = v;
    e.arithmetic = true;
    return e;
}

ScriptExpr ScriptExpr::floating(double v) {
    ScriptExpr e;
    e.kind = K::Float;
    e.float_value = v;
    e.arithmetic = true;
    return e;
}

ScriptExpr ScriptExpr::str(std::string s) { ScriptExpr e; e.kind = K::Str; e.text = std::move(s); return e; }

ScriptExpr ScriptExpr::var(std::string name) {
    ScriptExpr e;
    e.kind = K::Var;
    e.text = std::move(name);
    e.arithmetic = true;
    return e;
}

ScriptExpr ScriptExpr::array(std::vector<ScriptExpr> elements) {
    ScriptExpr e;
    e.kind = K::Array;
    e.height = height_of(elements);
    e.items = std::move(elements);
    return e;
}

ScriptExpr ScriptExpr::call(std::string name, std::vector<ScriptExpr> args) {
    ScriptExpr e;
    e.kind = K::Call;
    e.text = std::move(name);
    e.height = height_of(args);
    e.items = std::move(args);
    return e;
}

ScriptExpr ScriptExpr::unary(Kind kind, ScriptExpr operand) {
    ScriptExpr e;
    e.kind = kind;
    e.height = operand.height + 1;
    e.arithmetic = kind == K::Neg && operand.arithmetic;
    e.items.push_back(std::move(operand));
    return e;
}

ScriptExpr ScriptExpr::binary(Kind kind, ScriptExpr left, ScriptExpr right) {
    ScriptExpr e;
    e.kind = kind;
    e.height = std::max(left.height, right.height) + 1;
    const bool arithmetic_operator = kind == K::Add || kind == K::Sub || kind == K::Mul || kind == K::Div;
    e.arithmetic = arithmetic_operator && left.arithmetic && right.arithmetic;
    e.items.reserve(2);
    e.items.push_back(std::move(left));
    e.items.push_back(std::move(right));
    return e;
}

ScriptParser::ScriptParser(std::vector<ScriptToken> tokens) : tokens_(std::move(tokens)) {}

const ScriptToken& ScriptParser::current() const {
    static const ScriptToken kEnd = ScriptToken::of(TokenKind::End);
    return pos_ < tokens_.size() ? tokens_[pos_] : kEnd;
}

TokenKind ScriptParser::peek() const { return current().kind; }

ScriptToken ScriptParser::advance() {
    if (pos_ >= tokens_.size()) return ScriptToken::of(TokenKind::End);
    return std::move(tokens_[pos_++]);
}

bool ScriptParser::eat(const ScriptToken& token) {
    if (current() != token) return false;
    if (pos_ < tokens_.size()) ++pos_;
    return true;
}

std::vector<ScriptStmt> parse_program(ScriptParser& p) {
    std::vector<ScriptStmt> stmts;
    while (p.peek() != TokenKind::RBrace && p.peek() != TokenKind::End) {
        if (auto s = parse_statement(p)) stmts.push_back(std::move(*s));
    }
    return stmts;
}

std::vector<ScriptStmt> parse_block(ScriptParser& p) {
    if (!p.eat(TokenKind::LBrace)) return {};
    std::vector<ScriptStmt> stmts = parse_program(p);
    p.eat(TokenKind::RBrace);
    return stmts;
}

std::optional<std::string> parse_identifier(ScriptParser& p) {
    if (p.peek() != TokenKind::Ident) return std::nullopt;
    return std::move(std::get<std::string>(p.advance().payload));
}

std::optional<ScriptStmt> parse_statement(ScriptParser& p) {
    if (p.statement_depth >= kMaxNestingDepth) {
        warn_too_deep(p);
        skip_statement(p);
        return std::nullopt;
    }
    DepthGuard guard(p.statement_depth);
    ScriptStmt stmt;
    switch (p.peek()) {
        case TokenKind::Let: {
            p.advance();
            auto name = parse_identifier(p);
            if (!name) return std::nullopt;
            p.eat(TokenKind::Assign);
            auto value = parse_expression(p);
            if (!value) return std::nullopt;
            p.eat(TokenKind::Semicolon);
            stmt.kind = ScriptStmt::Kind::Let;
            stmt.name = std::move(*name);
            stmt.expr = std::move(*value);
            return stmt;
        }
        case TokenKind::For: {
            p.advance();
            auto name = parse_identifier(p);
            if (!name) return std::nullopt;
            p.eat(TokenKind::In);
            auto list = parse_expression(p);
            if (!list) return std::nullopt;
            stmt.kind = ScriptStmt::Kind::For;
            stmt.name = std::move(*name);
            stmt.expr = std::move(*list);
            stmt.body = parse_block(p);
            return stmt;
        }
        case TokenKind::If: {
            p.advance();
            auto cond = parse_expression(p);
            if (!cond) return std::nullopt;
            stmt.kind = ScriptStmt::Kind::If;
            stmt.expr = std::move(*cond);
            stmt.body = parse_block(p);
            if (p.eat(TokenKind::Else)) {
                if (p.peek() == TokenKind::If) {
                    if (auto nested = parse_statement(p)) stmt.else_body.push_back(std::move(*nested));
                } else {
                    stmt.else_body = parse_block(p);
                }
            }
            return stmt;
        }
        case TokenKind::Continue:
        case TokenKind::Break:
            stmt.kind = p.advance().kind == TokenKind::Continue ? ScriptStmt::Kind::Continue : ScriptStmt::Kind::Break;
            p.eat(TokenKind::Semicolon);
            return stmt;
        case TokenKind::Semicolon:
            p.advance();
            return std::nullopt;
        case TokenKind::Ident: {
            std::string name = std::move(std::get<std::string>(p.advance().payload));
            TokenKind next = p.peek();
            if (next == TokenKind::Assign || next == TokenKind::PlusAssign) {
                p.advance();
                auto value = parse_expression(p);
                if (!value) return std::nullopt;
                p.eat(TokenKind::Semicolon);
                stmt.kind = next == TokenKind::Assign ? ScriptStmt::Kind::Assign : ScriptStmt::Kind::AddAssign;
                stmt.name = std::move(name);
                stmt.expr = std::move(*value);
                return stmt;
            }
            if (next == TokenKind::LParen || next == TokenKind::Dot) {
                std::optional<ScriptExpr> head;
                if (next == TokenKind::LParen) head = checked(p, ScriptExpr::call(std::move(name), parse_call_args(p)));
                else head = ScriptExpr::var(std::move(name));
                if (!head) return std::nullopt;
                auto expr = apply_method_suffixes(p, std::move(*head), true);
                if (!expr) return std::nullopt;
                p.eat(TokenKind::Semicolon);
                stmt.kind = ScriptStmt::Kind::Expr;
                stmt.expr = std::move(*expr);
                return stmt;
            }
            p.eat(TokenKind::Semicolon);
            return std::nullopt;
        }
        default:
            p.advance();
            return std::nullopt;
    }
}

std::optional<ScriptExpr> parse_expression(ScriptParser& p) {
    return parse_left_assoc(p, parse_and, [](TokenKind k) -> std::optional<K> {
        if (k == TokenKind::OrOr) return K::Or;
        return std::nullopt;
    });
}

std::optional<ScriptExpr> parse_and(ScriptParser& p) {
    return parse_left_assoc(p, parse_comparison, [](TokenKind k) -> std::optional<K> {
        if (k == TokenKind::AndAnd) return K::And;
        return std::nullopt;
    });
}

std::optional<ScriptExpr> parse_comparison(ScriptParser& p) {
    auto left = parse_additive(p);
    if (!left) return std::nullopt;
    K kind;
    switch (p.peek()) {
        case TokenKind::EqEq: kind = K::Eq; break;
        case TokenKind::NotEq: kind = K::Ne; break;
        case TokenKind::Lt: kind = K::Lt; break;
        case TokenKind::Gt: kind = K::Gt; break;
        case TokenKind::LtEq: kind = K::Le; break;
        case TokenKind::GtEq: kind = K::Ge; break;
        default: return left;
    }
    p.advance();
    auto right = parse_additive(p);
    if (!right) return std::nullopt;
    return checked(p, ScriptExpr::binary(kind, std::move(*left), std::move(*right)));
}

std::optional<ScriptExpr> parse_additive(ScriptParser& p) {
    return parse_left_assoc(p, parse_multiplicative, [](TokenKind k) -> std::optional<K> {
        if (k == TokenKind::Plus) return K::Add;
        if (k == TokenKind::Minus) return K::Sub;
        return std::nullopt;
    });
}

std::optional<ScriptExpr> parse_multiplicative(ScriptParser& p) {
    return parse_left_assoc(p, parse_unary, [](TokenKind k) -> std::optional<K> {
        if (k == TokenKind::Star) return K::Mul;
        if (k == TokenKind::Slash) return K::Div;
        return std::nullopt;
    });
}

std::optional<ScriptExpr> parse_unary(ScriptParser& p) {
    if (p.expression_depth >= kMaxNestingDepth) {
        warn_too_deep(p);
        skip_operand(p);
        return std::nullopt;
    }
    DepthGuard guard(p.expression_depth);
    TokenKind k = p.peek();
    if (k == TokenKind::Not || k == TokenKind::Minus) {
        p.advance();
        auto operand = parse_unary(p);
        if (!operand) return std::nullopt;
        return checked(p, ScriptExpr::unary(k == TokenKind::Not ? K::Not : K::Neg, std::move(*operand)));
    }
    auto primary = parse_primary(p);
    if (!primary) return std::nullopt;
    return apply_method_suffixes(p, std::move(*primary), false);
}

std::vector<ScriptExpr> parse_call_args(ScriptParser& p) {
    std::vector<ScriptExpr> args;
    if (!p.eat(TokenKind::LParen)) return args;
    while (p.peek() != TokenKind::RParen && p.peek() != TokenKind::End) {
        if (auto e = parse_expression(p)) args.push_back(std::move(*e));
        if (!p.eat(TokenKind::Comma)) break;
    }
    p.eat(TokenKind::RParen);
    return args;
}

}  // namespace moxu::script_engine
