#include <random>

#include <gtest/gtest.h>

#include "core/log.h"
#include "automation/script_engine/runner.h"
#include "automation/script_engine/script_test_support.h"
#include "support/temp_home.h"

namespace moxu::script_engine {
namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    out.reserve(s.size() * size_t(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ScriptRobustness, DeeplyNestedInputRunsToTheEnd) {
    const int kDeep = 100'000;
    const std::string twenty = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]";
    struct DeepCase {
        std::string name;
        std::string script;
    };
    const DeepCase cases[] = {
        {"parentheses", "let x = " + repeat("(", kDeep) + "1" + repeat(")", kDeep)},
        {"unclosed parentheses", "let x = " + repeat("(", kDeep)},
        {"brackets", "print(" + repeat("[", kDeep) + repeat("]", kDeep) + ")"},
        {"minus signs", "let x = " + repeat("-", kDeep) + "1"},
        {"not signs", "let x = " + repeat("!", kDeep) + "1"},
        {"nested calls", "print(" + repeat("f(", kDeep)},
        {"blocks", repeat("if 1 { ", kDeep) + "print(1)" + repeat(" }", kDeep)},
        {"loops", repeat("for x in [1] { ", kDeep)},
        {"else-if chain", "let y = 0; " + repeat("if y { } else ", kDeep) + "{ print(1) }"},
        {"long sum", "let x = 1" + repeat(" + 1", kDeep)},
        {"long condition", "let x = 1" + repeat(" && 1", kDeep)},
        {"method chain", "let x = \"a\"" + repeat(".trim()", kDeep)},
        {"statement method chain", "x" + repeat(".len()", kDeep)},
        {"array value nesting", "let a = []; for i in " + twenty + " { for j in " + twenty + " { a = [a]; } }"},
    };
    moxu::test::TempDir dir;
    for (const auto& c : cases) {
        log::Capture capture;
        auto count = run_script(dir.path(), c.script);
        ASSERT_TRUE(count.has_value()) << c.name;
        EXPECT_EQ(capture.count(log::Level::info, "✅ Automation script complete"), 1u) << c.name;
        EXPECT_GE(capture.count_containing(log::Level::warn, "nested deeper than 256 levels"), 1u) << c.name;
    }
}

// Seeded soups of the language's own spellings, so that most of them get deep into the parser
// and evaluator instead of being dropped by the lexer.
TEST(ScriptRobustness, RandomTokenSoupsRunWithoutCrashOrHang) {
    const std::vector<std::string> vocabulary = {
        "let", "for", "in", "if", "else", "continue", "break", "true", "false",
        "!", "-", "+", "*", "/", "=", "+=", "==", "!=", "<", ">", "<=", ">=", "&&", "||",
        "(", ")", "{", "}", "[", "]", ",", ";", ".", "(", ")", "[", "]", "{", "}",
        "0", "1", "7", "2.5", "0.0", "9223372036854775807", "\"s\"", "\"\"", "\"Olá ΣΑΣ ß\"",
        "x", "y", "a", "x", "y", "len", "print", "to_upper", "to_lower", "trim", "contains", "starts_with",
        "ends_with", "is_empty", "folder", "batch_timestamp", "nope",
        "%", "&", "|", "\"", "\\", "€", "//", "\n",
    };
    std::mt19937 rng(20260105);
    std::uniform_int_distribution<size_t> pick(0, vocabulary.size() - 1);
    std::uniform_int_distribution<int> length(1, 80);
    std::bernoulli_distribution glue(0.2);
    for (int soup = 0; soup < 10'000; ++soup) {
        std::string script;
        const int n = length(rng);
        for (int i = 0; i < n; ++i) {
            if (!script.empty() && !glue(rng)) script += ' ';
            script += vocabulary[pick(rng)];
        }
        SCOPED_TRACE(script);
        test::run_snippet(script);
    }
}

}  // namespace
}  // namespace moxu::script_engine
