#include <gtest/gtest.h>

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
