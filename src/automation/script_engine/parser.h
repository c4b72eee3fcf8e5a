#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/script_engine/lexer.h"

namespace moxu::script_engine {

// Deeper nesting than this is dropped with a warning, so no script can exhaust the stack of
// the parser, the evaluator or the destructors of the tree.
inline constexpr int kMaxNestingDepth = 256;

struct BuiltinEntry;
class ScriptValue;
struct ScriptArray;

struct ScriptExpr {
    enum class Kind : uint8_t {
        Int, Float, Str, Var, Array, Call, Not, Neg,
        Add, Sub, Mul, Div, Eq, Ne, Lt, Gt, Le, Ge, And, Or,
    };

    Kind kind = Kind::Int;
    int64_t int_value = 0;
    double float_value = 0.0;
    std::string text;                // Str literal, Var name, Call name
    std::vector<ScriptExpr> items;   // operands, array elements or call arguments
    int height = 1;                  // levels of the tree below and including this node
    // Numbers, variables and + - * / and unary minus over them, nothing else: such a tree has no
    // effect but its value (a division by zero aside), so the evaluator may try it on plain
    // numbers first and start again the general way when some operand is not a number.
    bool arithmetic = false;

    // Lookups the evaluator remembers for this node, each valid only for the table it came from;
    // so a program is run by one thread at a time.
    mutable uint64_t cache_owner = 0;
    mutable ScriptValue* cache_slot = nullptr;
    mutable const BuiltinEntry* cache_builtin = nullptr;
    // An array literal of literals is the same array every time: built once, then shared.
    mutable std::shared_ptr<const ScriptArray> cache_array;

    static ScriptExpr integer(int64_t v);
    static ScriptExpr floating(double v);
    static ScriptExpr str(std::string s);
    static ScriptExpr var(std::string name);
    static ScriptExpr array(std::vector<ScriptExpr> elements);
    static ScriptExpr call(std::string name, std::vector<ScriptExpr> args);
    static ScriptExpr unary(Kind kind, ScriptExpr operand);
    static ScriptExpr binary(Kind kind, ScriptExpr left, ScriptExpr right);
};

struct ScriptStmt {
    enum class Kind : uint8_t { Let, Assign, AddAssign, Expr, For, If, Continue, Break };

    Kind kind = Kind::Expr;
    std::string name;              // Let, Assign, AddAssign, For
    ScriptExpr expr;               // value, list of a For, condition of an If
    std::vector<ScriptStmt> body;  // For body, If then-list
    std::vector<ScriptStmt> else_body;

    mutable uint64_t cache_owner = 0;
    mutable ScriptValue* cache_slot = nullptr;
};

class ScriptParser {
public:
    explicit ScriptParser(std::vector<ScriptToken> tokens);

    TokenKind peek() const;
    ScriptToken advance();
    bool eat(const ScriptToken& token);
    bool eat(TokenKind kind) { return eat(ScriptToken::of(kind)); }
    const ScriptToken& current() const;

    // Nesting bookkeeping for the depth limits: statements inside blocks, and expressions.
    int statement_depth = 0;
    int expression_depth = 0;
    bool warned_too_deep = false;

private:
    std::vector<ScriptToken> tokens_;
    size_t pos_ = 0;
};

std::vector<ScriptStmt> parse_program(ScriptParser& parser);
std::optional<ScriptStmt> parse_statement(ScriptParser& parser);
std::vector<ScriptStmt> parse_block(ScriptParser& parser);
std::optional<std::string> parse_identifier(ScriptParser& parser);
std::optional<ScriptExpr> parse_expression(ScriptParser& parser);
std::optional<ScriptExpr> parse_and(ScriptParser& parser);
std::optional<ScriptExpr> parse_comparison(ScriptParser& parser);
std::optional<ScriptExpr> parse_additive(ScriptParser& parser);
std::optional<ScriptExpr> parse_multiplicative(ScriptParser& parser);
std::optional<ScriptExpr> parse_unary(ScriptParser& parser);
std::vector<ScriptExpr> parse_call_args(ScriptParser& parser);

}  // namespace moxu::script_engine
