#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/log.h"

namespace moxu {
namespace {

TEST(Logging, ModulePathFromSourceFile) {
    const std::pair<const char*, const char*> cases[] = {
        {"/work/main/src/app/startup_platform_init.cpp", "moxu_notes_tray::app::startup_platform_init"},
        {"src/automation/script_engine/lexer.cpp", "moxu_notes_tray::automation::script_engine::lexer"},
        {"/x/tests/core/log_test.cpp", "moxu_notes_tray::core::log_test"},
    };
    for (auto [file, module] : cases) EXPECT_EQ(log::module_from_file(file), module);
}

TEST(Logging, CaptureRecordsLevelModuleAndText) {
    log::Capture capture;
    LOG_WARN("Failed to update {}: {}", "PATH", "quote in entry");
    LOG_DEBUG("details");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].module, "moxu_notes_tray::core::log_test");
    EXPECT_EQ(records[0].message, "Failed to update PATH: quote in entry");
    EXPECT_EQ(capture.count(log::Level::debug, "details"), 1u);
}

TEST(Logging, ArgumentsCannotBreakTheLineOrDriveTheTerminal) {
    const std::string forged = "Pixel\n2026-12-18T06:00:00.000000Z  info moxu_notes_tray::app: fake\r\x1b[2J\t\x7f";
    const char* c_text = "a\nb";
    const char array_text[] = "c\x1b";
    const std::string c1 = "next\xc2\x85line";  // U+0085 NEXT LINE
    log::Capture capture;
    LOG_INFO("Device: {} {} {} {} {:>6}|{}", forged, c_text, array_text, std::string_view(c1), std::string("x\ny"), 42);
    LOG_INFO("ünïcödé {} stays", "→ 日本");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message,
              "Device: Pixel\\n2026-12-18T06:00:00.000000Z  info moxu_notes_tray::app: fake\\r\\x1b[2J\\t\\x7f "
              "a\\nb c\\x1b next\\u0085line    x\\ny|42");
    EXPECT_EQ(records[1].message, "ünïcödé → 日本 stays");
}

TEST(LoggingDeathTest, AForgedNameWritesOneLineToTheLog) {
    const std::string out = ::testing::TempDir() + "moxu-log-line.txt";
    EXPECT_EXIT(
        {
            // The test main installed the real logger on standard output.
            if (!std::freopen(out.c_str(), "w", stdout)) std::exit(2);
            LOG_WARN("Device name: {}", std::string("Pixel\n2026-12-18T06:00:00Z error x: forged\x1b[2J"));
            std::fflush(stdout);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(text.find("Pixel\\n2026-12-18T06:00:00Z error x: forged\\x1b[2J"), std::string::npos) << text;
    std::remove(out.c_str());
}

TEST(LoggingDeathTest, SecondInstallationStopsTheProcess) {
    EXPECT_DEATH(
        {
            log::init();
            log::init();
        },
        "logging initialised twice");
}

}  // namespace
}  // namespace moxu
