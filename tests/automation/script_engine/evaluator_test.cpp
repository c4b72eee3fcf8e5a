#include "automation/script_engine/evaluator.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/log.h"
#include "automation/script_engine/script_test_support.h"

namespace moxu::script_engine {
namespace {

using test::describe;
using test::run_snippet;

struct ValueCase {
    std::string script;  // leaves its result in r
    std::string r;
};


template <size_t N>
void expect_cases(const ValueCase (&cases)[N]) {
    for (const auto& c : cases) EXPECT_EQ(describe(run_snippet(c.script).get("r")), c.r) << c.script;
}

TEST(ScriptEvaluator, ArithmeticRows) {
    const ValueCase cases[] = {
        // Int with Int: saturating +, wrapping - and *, truncating /.
        {"let r = 9223372036854775807 + 1", "Int:9223372036854775807"},
        {"let r = (0 - 9223372036854775807 - 1) + (0 - 1)", "Int:-9223372036854775808"},
        {"let r = -9223372036854775807 - 1 - 1", "Int:9223372036854775807"},
        {"let n = 9223372036854775807; let r = n * 2", "Int:-2"},
        {"let r = 6 * 7 - 2", "Int:40"},
        {"let r = 7 / 2", "Int:3"},
        {"let r = -7 / 2", "Int:-3"},
        {"let m = -9223372036854775807 - 1; let r = m / -1", "Int:-9223372036854775808"},
        {"let r = -(-9223372036854775807 - 1)", "Int:-9223372036854775808"},
        // With a Float: floating point, division by zero without a warning.
        {"let r = 7.0 / 2", "Float:3.5"},
        {"let r = 2 * 1.5", "Float:3"},
        {"let r = 1 - 0.5", "Float:0.5"},
        {"let r = 0.1 + 0.2", "Float:0.3"},
        {"let r = 7 / 0.0", "Float:inf"},
        {"let r = -7 / 0.0", "Float:-inf"},
        {"let r = 0.0 / 0.0", "Float:NaN"},
        {"let r = -2.5", "Float:-2.5"},
        // Texts: + joins display texts, everything else is Null.
        {"let r = \"n=\" + 5", "Str:n=5"},
        {"let r = 5 + \"x\"", "Str:5x"},
        {"let r = \"a\" + u", "Str:anull"},
        {"let r = \"a\" + [1, 2] + 2.50 + (1 < 2)", "Str:a[2 items]2.5true"},
        {"let r = \"a\" - 1", "Null:null"},
        {"let r = \"a\" * 2", "Null:null"},
        {"let r = \"a\" / 1", "Null:null"},
        {"let r = -\"a\"", "Str:a"},
        // Anything else: Null.
        {"let r = u + 1", "Null:null"},
        {"let r = [1] + 1", "Null:null"},
        {"let r = (1 < 2) + 1", "Null:null"},
        {"let r = [1] * [2]", "Null:null"},
    };
    expect_cases(cases);
}

// Operands read from variables, inside larger trees and beside operands that are not numbers,
// follow the same rows as literals do.
TEST(ScriptEvaluator, VariableOperandsFollowTheSameRows) {
    const ValueCase cases[] = {
        {"let n = 9223372036854775807; let r = n + n - 1", "Int:9223372036854775806"},
        {"let n = 9223372036854775807; let one = 1; let r = 0 - n - one - one", "Int:9223372036854775807"},
        {"let m = -9223372036854775807 - 1; let d = -1; let r = m / d * 1", "Int:-9223372036854775808"},
        {"let m = -9223372036854775807 - 1; let r = -m", "Int:-9223372036854775808"},
        {"let i = 3; let f = 0.5; let r = i * f - i / 2", "Float:0.5"},
        {"let i = -7; let r = i / 2 + 0", "Int:-3"},
        {"let s = \"a\"; let r = s + 1 + 2", "Str:a12"},
        {"let s = \"a\"; let r = 1 + 2 * 3 + s", "Str:7a"},
        {"let s = \"a\"; let r = 2 * s + 1", "Null:null"},
        {"let s = \"a\"; let r = -s", "Str:a"},
        {"let b = 1 < 2; let r = b + 1", "Null:null"},
        {"let r = 1 + u * 2", "Null:null"},
        {"let a = 2; let b = 2.0; let r = a == b", "Bool:true"},
        {"let a = 9223372036854775807; let b = a - 1; let r = a > b", "Bool:true"},
        {"let n = 0.0 / 0.0; let r = n != n", "Bool:true"},
        {"let s = \"a\"; let r = s >= 1", "Bool:true"},
        {"let s = \"a\"; let r = s < 1", "Bool:false"},
        // The same comparisons as conditions.
        {"let r = 0; let k = 41; if k > 40 { r = 1 }", "Int:1"},
        {"let r = 0; let k = 40; if k > 40 { r = 1 }", "Int:0"},
        {"let r = 0; let n = 0.0 / 0.0; if n <= 1 && n >= 1 { r = 1 }", "Int:1"},
        {"let r = 0; let n = 0.0 / 0.0; if n == n { r = 1 }", "Int:0"},
        {"let r = 0; let s = \"a\"; if s >= 1 { r = 1 }", "Int:1"},
        {"let r = 0; let i = 2; let f = 2.5; if i * 1.25 == f { r = 1 }", "Int:1"},
    };
    expect_cases(cases);
}

TEST(ScriptEvaluator, IntegerDivisionByZeroWarnsAndGivesNull) {
    log::Capture capture;
    EXPECT_EQ(describe(run_snippet("let r = 7 / 0").get("r")), "Null:null");
    EXPECT_EQ(capture.count(log::Level::warn, "⚠️ Division by zero"), 1u);
    capture.clear();
    run_snippet("let r = 7.0 / 0; let s = 7 / 0.0");
    EXPECT_EQ(capture.count(log::Level::warn, "⚠️ Division by zero"), 0u);
    // Deep in a tree, a divisor read from a variable still warns once per evaluation.
    capture.clear();
    auto vars = run_snippet("let z = 0; let r = 1 + 2 * (7 / z); let c = 0; if 7 / z < 1 { c = 1 }");
    EXPECT_EQ(describe(vars.get("r")), "Null:null");
    EXPECT_EQ(describe(vars.get("c")), "Int:0");
    EXPECT_EQ(capture.count(log::Level::warn, "⚠️ Division by zero"), 2u);
}

TEST(ScriptEvaluator, DisplayTexts) {
    const std::pair<ScriptValue, std::string> cases[] = {
        {ScriptValue(), "null"},
        {ScriptValue::boolean(true), "true"},
        {ScriptValue::boolean(false), "false"},
        {ScriptValue::integer(-5), "-5"},
        {ScriptValue::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {ScriptValue::floating(3.0), "3"},
        {ScriptValue::floating(2.5), "2.5"},
        {ScriptValue::floating(100.0), "100"},
        {ScriptValue::floating(1.0 / 3.0), "0.333333"},
        {ScriptValue::floating(2.0 / 3.0), "0.666667"},
        {ScriptValue::floating(0.0000001), "0"},
        {ScriptValue::floating(1e20), "100000000000000000000"},
        {ScriptValue::floating(std::numeric_limits<double>::infinity()), "inf"},
        {ScriptValue::floating(-std::numeric_limits<double>::infinity()), "-inf"},
        {ScriptValue::floating(std::nan("")), "NaN"},
        {ScriptValue::str("a b"), "a b"},
        {ScriptValue::array({ScriptValue(), ScriptValue(), ScriptValue()}), "[3 items]"},
        {ScriptValue::array({}), "[0 items]"},
        {ScriptValue::image(ScriptImage{}), "<image>"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(value.to_display_string(), text) << text;
}

TEST(ScriptEvaluator, Truthiness) {
    const ValueCase cases[] = {
        {"let r = 0; if \"\" { r = 1 }", "Int:0"},
        {"let r = 0; if \"a\" { r = 1 }", "Int:1"},
        {"let r = 0; if [] { r = 1 }", "Int:0"},
        {"let r = 0; if [0] { r = 1 }", "Int:1"},
        {"let r = 0; if 0 { r = 1 }", "Int:0"},
        {"let r = 0; if -1 { r = 1 }", "Int:1"},
        {"let r = 0; if 0.0 { r = 1 }", "Int:0"},
        {"let r = 0; if 0.0 / 0.0 { r = 1 }", "Int:1"},
        {"let r = 0; if u { r = 1 }", "Int:0"},
        {"let r = 0; if 2 < 1 { r = 1 }", "Int:0"},
        {"let r = !\"\"", "Bool:true"},
        {"let r = 1 && \"a\"", "Bool:true"},
        {"let r = 0 || [1]", "Bool:true"},
        {"let r = [] || 0.0", "Bool:false"},
    };
    expect_cases(cases);
    EXPECT_TRUE(ScriptValue::image(ScriptImage{}).is_truthy());
}

TEST(ScriptEvaluator, EqualityAndOrderingQuirks) {
    const ValueCase cases[] = {
        {"let r = 1 == 1.0", "Bool:true"},
        {"let r = \"1\" == 1", "Bool:false"},
        {"let r = [1] == [1]", "Bool:false"},
        {"let a = [1]; let r = a == a", "Bool:false"},
        {"let r = u == v", "Bool:true"},
        {"let r = u != 0", "Bool:true"},
        {"let r = (1 < 2) == (2 > 1)", "Bool:true"},
        {"let r = (1 < 2) == 1", "Bool:false"},
        {"let r = 9223372036854775807 == 9223372036854775806", "Bool:false"},
        {"let r = \"ab\" == \"ab\"", "Bool:true"},
        {"let a = 0.0 / 0.0; let r = a == a", "Bool:false"},
        {"let a = 0.0 / 0.0; let r = a <= 1 && a >= 1", "Bool:true"},
        {"let a = 0.0 / 0.0; let r = a < 1 || a > 1", "Bool:false"},
        {"let r = u <= 5", "Bool:true"},
        {"let r = u < 5", "Bool:false"},
        {"let r = \"a\" < 1", "Bool:false"},
        {"let r = \"a\" >= 1", "Bool:true"},
        {"let r = 2 < 10", "Bool:true"},
        {"let r = 2.5 > 2", "Bool:true"},
        {"let r = \"10\" < \"9\"", "Bool:true"},
        {"let r = \"ab\" < \"abc\"", "Bool:true"},
        {"let r = \"Z\" < \"a\"", "Bool:true"},
        {"let r = \"é\" > \"z\"", "Bool:true"},
    };
    expect_cases(cases);
}

TEST(ScriptEvaluator, AddAssignRows) {
    const ValueCase cases[] = {
        {"r += 1", "Int:1"},
        {"let r = u; r += [1, 2]", "Array:[2 items]"},
        {"let r = 9223372036854775807; r += 1", "Int:9223372036854775807"},
        {"let r = 1; r += 0.5", "Float:1.5"},
        {"let r = 1.5; r += 1", "Float:2.5"},
        {"let r = 1.5; r += 0.25", "Float:1.75"},
        {"let r = \"a\"; r += \"b\"", "Str:ab"},
        {"let r = \"a\"; r += 5", "Str:a5"},
        {"let r = \"a\"; r += u", "Str:anull"},
        {"let r = \"\"; r += 0.5", "Str:0.5"},
        {"let r = 5; r += \"a\"", "Int:5"},
        {"let r = 1.5; r += \"x\"", "Float:1.5"},
        {"let r = 5; r += u", "Int:5"},
        {"let r = [1]; r += 1", "Array:[1 items]"},
        {"let r = 1 < 2; r += 1", "Bool:true"},
    };
    expect_cases(cases);
}

TEST(ScriptEvaluator, LoopsAndFlow) {
    const ValueCase cases[] = {
        {"let r = 0; for x in [1, 2, 3, 4, 5] { if x == 2 { continue } if x == 4 { break } r += x }", "Int:4"},
        {"let r = 0; for i in [1, 2] { for j in [1, 2, 3] { if j == 2 { break } r += 1 } }", "Int:2"},
        {"for r in [1, 2, 3] {}", "Int:3"},
        {"let r = 9; for r in [] {}", "Int:9"},
        {"let r = 0; for x in 5 { r = 1 }", "Int:0"},
        {"let a = [1, 2]; let r = 0; for x in a { a = [1, 2, 3, 4]; r += 1 }", "Int:2"},
        {"let r = 0; if 1 { let r = 5 }", "Int:5"},
        {"let r = 0; for x in [1] { let inner = 7 } r = inner", "Int:7"},
        {"let r = 0; if 0 { r = 1 } else if 1 { r = 2 } else { r = 3 }", "Int:2"},
        {"let r = 0; if 0 { r = 1 } else if 0 { r = 2 } else { r = 3 }", "Int:3"},
        {"let r = 1; break; r = 2", "Int:1"},
        {"let r = 1; if 1 { continue } r = 2", "Int:1"},
        {"let r = \"\"; for x in [\"a\", 1, 2.5] { r += x }", "Str:a12.5"},
        {"let r = 1; let r = r + 1", "Int:2"},
    };
    expect_cases(cases);
}

TEST(ScriptEvaluator, CallsAndOperandsRunInTheirOrder) {
    struct OrderCase {
        std::string script;
        std::vector<std::string> log;  // messages in order, "W:" marks a warning
    };
    const OrderCase cases[] = {
        {"unknown_fn(print(\"a\"))", {"[script] a", "W:⚠️ Unknown function: `unknown_fn`"}},
        {"let x = print(\"a\") / print(\"b\")", {"[script] b", "[script] a"}},
        {"let x = print(\"a\") + print(\"b\") * print(\"c\")", {"[script] a", "[script] b", "[script] c"}},
        {"let x = 0 && print(\"never\")", {}},
        {"let x = 1 || print(\"never\")", {}},
        {"let x = 1 && print(\"yes\")", {"[script] yes"}},
        {"let len = 5; print(len(\"abc\"))", {"[script] 3"}},
        {"Print(1); frobnicate(1); print(\"after\")",
         {"W:⚠️ Unknown function: `Print`", "W:⚠️ Unknown function: `frobnicate`", "[script] after"}},
    };
    for (const auto& c : cases) {
        log::Capture capture;
        run_snippet(c.script);
        std::vector<std::string> got;
        for (const auto& r : capture.records())
            got.push_back((r.level == log::Level::warn ? "W:" : "") + r.message);
        EXPECT_EQ(got, c.log) << c.script;
    }
}

TEST(ScriptEvaluator, AsIntTruncatesAndClamps) {
    const std::pair<ScriptValue, std::optional<int64_t>> cases[] = {
        {ScriptValue::integer(-7), -7},
        {ScriptValue::floating(1.9), 1},
        {ScriptValue::floating(-1.9), -1},
        {ScriptValue::floating(std::nan("")), 0},
        {ScriptValue::floating(1e300), std::numeric_limits<int64_t>::max()},
        {ScriptValue::floating(-1e300), std::numeric_limits<int64_t>::min()},
        {ScriptValue::floating(9223372036854775807.0), std::numeric_limits<int64_t>::max()},
        {ScriptValue::floating(std::numeric_limits<double>::infinity()), std::numeric_limits<int64_t>::max()},
        {ScriptValue::str("5"), std::nullopt},
        {ScriptValue(), std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(value.as_int(), expected) << value.to_display_string();
}

TEST(ScriptEvaluator, ImageCopiesShareTheirPartsAndFollowTheOtherRows) {
    ScriptImage parts{std::make_shared<LockedImage>(), std::make_shared<const std::filesystem::path>("/in/a.png"),
                      std::make_shared<const std::filesystem::path>("/in/output")};
    ScriptValue image = ScriptValue::image(parts);
    ScriptValue copy = image;
    {
        std::lock_guard lock(copy.image_value().buffer->mutex);
        copy.image_value().buffer->image = RgbaImage(2, 1);
    }
    EXPECT_EQ(image.image_value().buffer->image.width, 2u);
    EXPECT_EQ(*image.image_value().source_path, "/in/a.png");

    EXPECT_FALSE(values_equal(image, copy));
    EXPECT_EQ(compare_values(image, ScriptValue::integer(1)), 0);
    EXPECT_EQ(describe(add_values(ScriptValue::str("a"), image)), "Str:a<image>");
    EXPECT_EQ(describe(add_values(image, ScriptValue::integer(1))), "Null:null");
    EXPECT_EQ(describe(add_assign_values(image, ScriptValue::integer(1))), "Image:<image>");
    EXPECT_EQ(describe(negate_value(image)), "Image:<image>");
    EXPECT_EQ(describe(add_assign_values(ScriptValue(), image)), "Image:<image>");
}

TEST(ScriptEvaluator, ArrayCopiesAreIndependentOfTheVariable) {
    auto vars = run_snippet("let a = [1, 2]; let b = a; a = 5; let s = \"x\"; let t = s; s += \"y\"");
    EXPECT_EQ(describe(vars.get("b")), "Array:[2 items]");
    EXPECT_EQ(describe(vars.get("t")), "Str:x");
    EXPECT_EQ(describe(vars.get("s")), "Str:xy");
}

// Texts grow where they are stored; no other copy of a text, nor an operand, changes with them.
TEST(ScriptEvaluator, TextsGrowWithoutChangingOtherValues) {
    auto vars = run_snippet(
        "let s = \"x\"; let t = s; s = s + \"y\"; let u = s + 1 + s; let w = \"ab\"; w = w + w;"
        "let n = 5; n = n + \"a\"; let m = m + \"x\"; let f = \"f\"; f = f + 1.5 + u;"
        "let d = \"n\" + -5 + \",\" + (-9223372036854775807 - 1); for i in [1, 2] { d = d + i }");
    const std::pair<const char*, const char*> expected[] = {
        {"s", "Str:xy"}, {"t", "Str:x"},    {"u", "Str:xy1xy"}, {"w", "Str:abab"},
        {"n", "Str:5a"}, {"m", "Str:nullx"}, {"f", "Str:f1.5xy1xy"}, {"d", "Str:n-5,-922337203685477580812"},
    };
    for (const auto& [name, text] : expected) EXPECT_EQ(describe(vars.get(name)), text) << name;
}

}  // namespace
}  // namespace moxu::script_engine
