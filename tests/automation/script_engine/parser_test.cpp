#include "automation/script_engine/parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.h"

namespace moxu::script_engine {
namespace {

using K = ScriptExpr::Kind;

std::string show(const ScriptExpr& e);

std::string show_list(const std::vector<ScriptExpr>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + show(i);
    return out;
}

std::string show(const ScriptExpr& e) {
    static const std::map<K, const char*> kOps = {
        {K::Add, "+"}, {K::Sub, "-"}, {K::Mul, "*"}, {K::Div, "/"}, {K::Eq, "=="}, {K::Ne, "!="}, {K::Lt, "<"},
        {K::Gt, ">"}, {K::Le, "<="}, {K::Ge, ">="}, {K::And, "&&"}, {K::Or, "||"},
    };
    switch (e.kind) {
        case K::Int: return fmt::format("{}", e.int_value);
        case K::Float: return fmt::format("{}f", e.float_value);
        case K::Str: return "\"" + e.text + "\"";
        case K::Var: return e.text;
        case K::Array: return "[" + show_list(e.items) + "]";
        case K::Call: return e.text + "(" + show_list(e.items) + ")";
        case K::Not: return "(!" + show(e.items[0]) + ")";
        case K::Neg: return "(-" + show(e.items[0]) + ")";
        default: return "(" + show(e.items[0]) + " " + kOps.at(e.kind) + " " + show(e.items[1]) + ")";
    }
}

std::string show(const std::vector<ScriptStmt>& stmts);

std::string show(const ScriptStmt& s) {
    switch (s.kind) {
        case ScriptStmt::Kind::Let: return "let " + s.name + " = " + show(s.expr);
        case ScriptStmt::Kind::Assign: return s.name + " = " + show(s.expr);
        case ScriptStmt::Kind::AddAssign: return s.name + " += " + show(s.expr);
        case ScriptStmt::Kind::Expr: return show(s.expr);
        case ScriptStmt::Kind::For: return "for " + s.name + " in " + show(s.expr) + " {" + show(s.body) + "}";
        case ScriptStmt::Kind::If:
            return "if " + show(s.expr) + " {" + show(s.body) + "} else {" + show(s.else_body) + "}";
        case ScriptStmt::Kind::Continue: return "continue";
        case ScriptStmt::Kind::Break: return "break";
    }
    return "?";
}

std::string show(const std::vector<ScriptStmt>& stmts) {
    std::string out;
    for (const auto& s : stmts) out += (out.empty() ? "" : "; ") + show(s);
    return out;
}

std::string parse(std::string_view script) {
    ScriptParser parser(tokenize(script));
    return show(parse_program(parser));
}

struct ParseCase {
    std::string script;
    std::string program;
};

TEST(ScriptParser, StatementTrees) {
    const ParseCase cases[] = {
        {"let x = 1 + 2 * 3", "let x = (1 + (2 * 3))"},
        {"let x 5;", "let x = 5"},
        {"let x = 5; x = 6 x += 7", "let x = 5; x = 6; x += 7"},
        {"let v = a - b - c / d / e", "let v = ((a - b) - ((c / d) / e))"},
        {"let s = \"a\" && 1 || !b && c", "let s = ((\"a\" && 1) || ((!b) && c))"},
        {"let c = a + 1 <= b * 2 == 1", "let c = ((a + 1) <= (b * 2))"},
        {"let r = a < b < c; print(r)", "let r = (a < b); print(r)"},
        {"let n = -x.len()", "let n = (-len(x))"},
        {"let n = -2 * 3", "let n = ((-2) * 3)"},
        {"let n = !!1.5", "let n = (!(!1.5f))"},
        {"let p = (1 + 2", "let p = (1 + 2)"},
        {"let p = ((1)) * (2)", "let p = (1 * 2)"},
        {"let a = [1, 2, 3,]; let b = []; f()", "let a = [1, 2, 3]; let b = []; f()"},
        {"let a = [[1], [], \"x\"", "let a = [[1], [], \"x\"]"},
        {"let y = len", "let y = len"},
        {"let q = x.;", "let q = x"},
        {"for f in images_in_folder(folder) { print(f) }", "for f in images_in_folder(folder) {print(f)}"},
        {"for f images { }", "for f in images {}"},
        {"for f in [1] print(f)", "for f in [1] {}; print(f)"},
        {"if a { } else if b { } else { }", "if a {} else {if b {} else {}}"},
        {"if a { x = 1 } else { x = 2 } y = 3", "if a {x = 1} else {x = 2}; y = 3"},
        {"if x > 1 print(x);", "if (x > 1) {} else {}; print(x)"},
        {"for x in l { if x { continue; } break }", "for x in l {if x {continue} else {}; break}"},
        {"name.to_upper().trim()", "trim(to_upper(name))"},
        {"x.len", "len(x)"},
        {"x.", "x"},
        {"x..len()", "len(x)"},
        {"a.b.c", "c(b(a))"},
        {"r.m(a, b)", "m(r, a, b)"},
        {"f(x).g().h(y)", "h(g(f(x)), y)"},
        {"print(1, , 2)", "print(1, 2)"},
        {"print(1 2)", "print(1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.script), c.program) << c.script;
}

TEST(ScriptParser, DropsWhatItCannotUse) {
    const ParseCase cases[] = {
        {"let x = ;", ""},
        {"let = 5;", ""},
        {"let x = 1 +", ""},
        {"let x = 1 * ; print(2)", "print(2)"},
        {"let x = (; print(2)", "print(2)"},
        {"x; x + 1; print(1)", "print(1)"},
        {"} print(1)", ""},
        {"{ print(1) } print(2)", "print(1)"},
        {"if a { } } print(1)", "if a {} else {}"},
        {"if { print(1) }", "print(1)"},
        {"for { }", ""},
        {"else in 5 \"s\" ) ] , . print(3)", "print(3)"},
        {";;; print(4);;", "print(4)"},
        {"continue break;", "continue; break"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.script), c.program) << c.script;
}

TEST(ScriptParser, CutsOffNestingBeyondTheLimitWithOneWarning) {
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct DeepCase {
        std::string script;
        std::string program;
    };
    const DeepCase cases[] = {
        {"let x = " + repeat("(", 300) + "1" + repeat(")", 300) + "; print(2)", "print(2)"},
        {"let x = " + repeat("-", 300) + "1; print(2)", "print(2)"},
        {"let x = 1" + repeat(" + 1", 300) + "; print(2)", "print(2)"},
        // Absent elements are left out, so the array keeps its outer levels.
        {"let a = " + repeat("[", 300) + repeat("]", 300) + "; print(2)", "]]]]; print(2)"},
    };
    for (const auto& c : cases) {
        log::Capture capture;
        EXPECT_TRUE(parse(c.script).ends_with(c.program)) << c.script.substr(0, 40);
        EXPECT_EQ(capture.count_containing(log::Level::warn, "nested deeper than 256 levels"), 1u);
    }

    // Nesting within the limit is kept whole.
    log::Capture capture;
    std::string within = "let x = " + repeat("(", 200) + "1" + repeat(")", 200);
    EXPECT_EQ(parse(within), "let x = 1");
    EXPECT_EQ(capture.count_containing(log::Level::warn, "nested deeper"), 0u);

    // Blocks beyond the limit are dropped whole; the statements around them stay.
    std::string blocks = repeat("if 1 { ", 300) + "print(0)" + repeat(" }", 300) + " print(2)";
    ScriptParser parser(tokenize(blocks));
    auto program = parse_program(parser);
    ASSERT_EQ(program.size(), 2u);
    EXPECT_EQ(show(program[1]), "print(2)");
    int depth = 0;
    for (const auto* level = &program; !level->empty() && (*level)[0].kind == ScriptStmt::Kind::If; level = &(*level)[0].body) ++depth;
    EXPECT_EQ(depth, kMaxNestingDepth);
    EXPECT_EQ(show(program).find("print(0)"), std::string::npos);
}

}  // namespace
}  // namespace moxu::script_engine
