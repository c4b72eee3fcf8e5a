#include "automation/script_engine/runner.h"

#include <cctype>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "automation/script_engine/script_test_support.h"
#include "support/temp_home.h"

namespace moxu::script_engine {
namespace {

using test::describe;
using test::run_snippet;
namespace fs = std::filesystem;

std::vector<std::string> script_lines(const log::Capture& capture) {
    std::vector<std::string> lines;
    for (const auto& r : capture.records())
        if (r.message.starts_with("[script]")) lines.push_back(r.message);
    return lines;
}

TEST(ScriptRunner, EmptyScriptCreatesOutputFolderAndWritesBothLogLines) {
    moxu::test::TempDir dir;
    const fs::path folder = dir.path() / "new" / "batch";
    log::Capture capture;
    auto count = run_script(folder, "");
    ASSERT_TRUE(count.has_value()) << count.error().render();
    EXPECT_EQ(*count, 0u);
    EXPECT_TRUE(fs::is_directory(folder / "output"));
    EXPECT_EQ(capture.count(log::Level::info, "▶️ Running automation script on " + folder.string() + " (0 images)"), 1u);
    EXPECT_EQ(capture.count(log::Level::info, "✅ Automation script complete"), 1u);
    ASSERT_EQ(capture.records().size(), 2u);
}

TEST(ScriptRunner, CountsTheFolderImagesAtTheStart) {
    moxu::test::TempDir dir;
    for (const char* name : {"a.png", "b.JPG", "c.webp", "notes.txt", "anim.gif", "automation_1_overlay.png"})
        moxu::test::write_file(dir / name, "x");
    fs::create_directories(dir / "output");  // an existing output folder is fine
    log::Capture capture;
    auto count = run_script(dir.path(), "");
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 3u);
    EXPECT_EQ(capture.count(log::Level::info, "▶️ Running automation script on " + dir.path().string() + " (3 images)"), 1u);
}

TEST(ScriptRunner, FailsWithoutRunningWhenTheOutputFolderCannotBeMade) {
    moxu::test::TempDir dir;
    moxu::test::write_file(dir / "plain-file", "x");
    log::Capture capture;
    auto count = run_script(dir / "plain-file", "print(1)");
    ASSERT_FALSE(count.has_value());
    EXPECT_FALSE(count.error().message().empty());
    EXPECT_TRUE(capture.records().empty());
}

TEST(ScriptRunner, PresetVariables) {
    moxu::test::TempDir dir;
    log::Capture capture;
    ASSERT_TRUE(run_script(dir.path(), "print(folder); print(batch_timestamp); let folder = \"x\"; print(folder)").has_value());
    auto lines = script_lines(capture);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[script] " + dir.path().string());
    const std::string stamp = lines[1].substr(std::string("[script] ").size());
    ASSERT_EQ(stamp.size(), 15u) << stamp;
    for (size_t i = 0; i < stamp.size(); ++i) EXPECT_TRUE(i == 8 ? stamp[i] == '_' : std::isdigit(stamp[i])) << stamp;
    EXPECT_EQ(lines[2], "[script] x");
}

TEST(ScriptRunner, PrintJoinsDisplayTextsWithOneSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"print(\"a\", 1, 2.5, [1, 2], x)", "[script] a 1 2.5 [2 items] null"},
        {"print()", "[script] "},
        {"print(true, 1 < 2, 2.0, 7 / 2)", "[script] 1 true 2 3"},
        {"print(0.1 + 0.2)", "[script] 0.3"},
        // A script's texts come from files and images: the log shows their control characters.
        {"print(\"tab\\there\")", "[script] tab\\there"},
    };
    for (const auto& [script, line] : cases) {
        log::Capture capture;
        auto vars = run_snippet("let r = " + script);
        EXPECT_EQ(script_lines(capture), std::vector<std::string>{line}) << script;
        EXPECT_TRUE(vars.get("r").is_null());
    }
}

TEST(ScriptRunner, TextBuiltins) {
    const std::pair<std::string, std::string> cases[] = {
        {"len(\"Olá\")", "Int:4"},
        {"len(\"é\")", "Int:2"},
        {"len([1, 2, 3])", "Int:3"},
        {"len(5)", "Int:0"},
        {"len()", "Int:0"},
        {"\"abc\".len", "Int:3"},
        {"is_empty(\"\")", "Bool:true"},
        {"is_empty([])", "Bool:true"},
        {"is_empty()", "Bool:true"},
        {"is_empty(u)", "Bool:true"},
        {"is_empty(0)", "Bool:false"},
        {"is_empty(1 < 0)", "Bool:false"},
        {"is_empty(\" \")", "Bool:false"},
        {"contains(\"abc\", \"\")", "Bool:true"},
        {"contains(\"abc\", \"bc\")", "Bool:true"},
        {"contains(\"abc\", \"ac\")", "Bool:false"},
        {"contains(\"abc\")", "Bool:false"},
        {"contains(123, \"1\")", "Bool:false"},
        {"\"abc\".starts_with(\"abcd\")", "Bool:false"},
        {"\"abc\".starts_with(\"ab\")", "Bool:true"},
        {"starts_with(\"abc\")", "Bool:false"},
        {"\"photo.PNG\".ends_with(\".png\")", "Bool:false"},
        {"\"photo.PNG\".to_lower().ends_with(\".png\")", "Bool:true"},
        {"ends_with(\"a\", \"ba\")", "Bool:false"},
        {"to_upper(5)", "Int:5"},
        {"to_lower([1])", "Array:[1 items]"},
        {"to_upper()", "Null:null"},
        {"to_upper(\"straße\")", "Str:STRASSE"},
        {"to_upper(\"ﬁx olá\")", "Str:FIX OLÁ"},
        {"to_upper(\"ça va, ǆ! i\")", "Str:ÇA VA, Ǆ! I"},
        {"to_lower(\"ÀB Ω ÉTÉ I\")", "Str:àb ω été i"},
        {"to_lower(\"ΟΔΟΣ\")", "Str:οδος"},
        {"to_lower(\"ΣΑΣ ΣΑ Σ Α.Σ.\")", "Str:σας σα σ α.ς."},
        {"to_lower(\"ÀÉÎ ÇA\")", "Str:àéî ça"},
        {"to_lower(\"İI\")", "Str:i\u0307i"},
        {"to_upper(\"iı\")", "Str:II"},
        {"trim()", "Null:null"},
        {"trim(7)", "Int:7"},
        {"trim(\"  a b  \")", "Str:a b"},
        {"trim(\"\u00A0\u3000\tx\u2029\n\")", "Str:x"},
        {"trim(\"\u200Bx\")", "Str:\u200Bx"},
        {"print(1)", "Null:null"},
        {"wait_ms(0)", "Null:null"},
    };
    for (const auto& [expr, expected] : cases) EXPECT_EQ(describe(run_snippet("let r = " + expr).get("r")), expected) << expr;
}

TEST(ScriptRunner, WaitTakesWholeMillisecondsWithinAMinute) {
    // The sleeps themselves are not timed here; the duration each argument asks for is.
    moxu::test::TempDir dir;
    log::Capture capture;
    ASSERT_TRUE(run_script(dir.path(), "wait_ms(-5); wait_ms(\"100\"); wait_ms(); wait_ms(1.9); print(\"done\")").has_value());
    EXPECT_EQ(script_lines(capture), std::vector<std::string>{"[script] done"});

    const std::pair<ScriptValue, int64_t> cases[] = {
        {ScriptValue::integer(-5), 0},     {ScriptValue::str("100"), 0},
        {ScriptValue::floating(1.9), 1},   {ScriptValue::integer(250), 250},
        {ScriptValue::integer(60'000), 60'000}, {ScriptValue::integer(60'001), 60'000},
        {ScriptValue::floating(1e300), 60'000}, {ScriptValue(), 0},
    };
    for (const auto& [value, ms] : cases) EXPECT_EQ(wait_ms_duration({value}), ms) << value.to_display_string();
    EXPECT_EQ(wait_ms_duration({}), 0);
}

TEST(ScriptRunner, UnknownFunctionWarnsAndTheRunGoesOn) {
    moxu::test::TempDir dir;
    log::Capture capture;
    auto count = run_script(dir.path(), "frobnicate(1); print(\"after\")");
    ASSERT_TRUE(count.has_value());
    auto records = capture.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].level, log::Level::warn);
    EXPECT_EQ(records[1].message, "⚠️ Unknown function: `frobnicate`");
    EXPECT_EQ(records[2].message, "[script] after");
    EXPECT_EQ(records[3].message, "✅ Automation script complete");
}

TEST(ScriptRunner, ATextPastTheLimitEndsTheRunWithAWarning) {
    moxu::test::TempDir dir;
    // Thirty doublings of eight bytes would be 8 GiB. Each form of growing a text: +, += in
    // place, and + with the operands the other way round.
    std::string thirty = "[";
    for (int i = 0; i < 30; ++i) thirty += (i ? ",1" : "1");
    thirty += "]";
    const std::string bodies[] = {"s = s + s", "s += s", "s = s + \"y\" + s"};
    std::vector<std::string> scripts;
    for (const auto& body : bodies)
        scripts.push_back("let s = \"xxxxxxxx\"; for i in " + thirty + " { " + body + " } print(\"unreachable\")");
    for (const auto& script : scripts) {
        log::Capture capture;
        auto count = run_script(dir.path(), script);
        ASSERT_TRUE(count.has_value()) << script;
        EXPECT_EQ(capture.count_containing(log::Level::warn, "⚠️ Script went past its memory limit"), 1u) << script;
        EXPECT_FALSE(capture.contains("unreachable")) << script;
        EXPECT_EQ(capture.count(log::Level::info, "✅ Automation script complete"), 1u);
    }
    EXPECT_NO_THROW(check_text_size(kMaxTextBytes));
    EXPECT_THROW(check_text_size(kMaxTextBytes + 1), ScriptLimitExceeded);
}

TEST(ScriptRunner, TableHoldsTheTextBuiltins) {
    BuiltinTable table = make_builtin_table(RunContext{});
    for (const char* name : {"contains", "starts_with", "ends_with", "is_empty", "len", "to_lower", "to_upper", "trim",
                             "print", "wait_ms"})
        EXPECT_TRUE(table.contains(name)) << name;
}

// Scripts that would run for hours: nested loops with no built-in call, and a long wait.
constexpr const char* kEndlessScripts[] = {
    "let a = [0,1,2,3,4,5,6,7,8,9]; let n = 0;"
    "for b in a { for c in a { for d in a { for e in a { for f in a { for g in a {"
    "for h in a { for i in a { for j in a { for k in a { n = n + 1; } } } } } } } } } }",
    "wait_ms(60000); wait_ms(60000); print(\"after\")",
};

// Starts `script` on a thread, cancels it once it runs and waits for the run to end; false when
// it did not end within a bound no cancelled run comes near.
bool ends_when_cancelled(const fs::path& folder, const char* script, std::function<void()> cancel_it,
                         const std::atomic<bool>* cancel) {
    std::promise<void> ended;
    auto done = ended.get_future();
    std::thread run([&] {
        (void)run_script(folder, script, cancel);
        ended.set_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel_it();
    const bool stopped = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!stopped) run.detach();  // the test fails; the thread dies with the process
    else run.join();
    return stopped;
}

TEST(ScriptRunner, ACancelledRunStopsWithoutBuiltinCalls) {
    moxu::test::TempDir dir;
    for (const char* script : kEndlessScripts) {
        std::atomic<bool> cancel{false};
        log::Capture capture;
        EXPECT_TRUE(ends_when_cancelled(dir.path(), script, [&] { cancel = true; }, &cancel)) << script;
        EXPECT_EQ(capture.count(log::Level::info, "⏹ Automation script cancelled"), 1u) << script;
        EXPECT_TRUE(script_lines(capture).empty()) << script;
    }
}

TEST(ScriptRunnerDeathTest, StoppingEveryRunEndsARunWithoutItsOwnFlag) {
    // The stop is for good, so it runs in a child process of its own.
    moxu::test::TempDir dir;
    EXPECT_EXIT(
        {
            const bool stopped = ends_when_cancelled(dir.path(), kEndlessScripts[0], [] { stop_all_runs(); }, nullptr);
            std::exit(stopped ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace moxu::script_engine
