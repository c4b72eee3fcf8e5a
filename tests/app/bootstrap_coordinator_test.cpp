#include "app/bootstrap_coordinator.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"

namespace moxu::app {
namespace {

using Journal = std::vector<std::string>;

// Stands for the persistence context: records when it is released.
struct TestPersistence {
    explicit TestPersistence(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
    TestPersistence(TestPersistence&& other) noexcept : journal(std::move(other.journal)) {}
    TestPersistence(const TestPersistence&) = delete;
    ~TestPersistence() {
        if (journal) journal->push_back("release persistence");
    }
    std::shared_ptr<Journal> journal;
};

// Stands for the runtime services; move-only, so a step that copied it would not compile.
struct TestServices {
    explicit TestServices(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
    TestServices(TestServices&& other) noexcept : journal(std::move(other.journal)) {}
    TestServices(const TestServices&) = delete;
    ~TestServices() {
        if (journal) journal->push_back("release services");
    }
    std::shared_ptr<Journal> journal;
};

// Every step gives the runtime a turn before it finishes, as a real step does when it waits.
asio::awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<Result<TestServices>> startup_step(TestPersistence& p, bool succeed) {
    co_await yield_once();
    p.journal->push_back("runtime startup");
    if (!succeed) co_return fail(Error("Address already in use (os error 98)", 98).context("Failed to bind TCP server"));
    co_return TestServices(p.journal);
}

asio::awaitable<Status> presentation_step(TestPersistence& p, TestServices& s, bool succeed, const void** seen) {
    co_await yield_once();
    *seen = &s;
    p.journal->push_back("presentation");
    if (!succeed) co_return fail("No usable network address");
    co_return ok();
}

asio::awaitable<Status> shutdown_step(TestServices& s, bool succeed, const void** seen) {
    co_await sleep_for(std::chrono::milliseconds(1));
    *seen = &s;
    s.journal->push_back("shutdown");
    if (!succeed) co_return fail("Failed to flush usage counters");
    co_return ok();
}

struct Case {
    const char* name;
    bool startup_ok, presentation_ok, shutdown_ok;
    Journal expected_journal;
    std::string expected_error;  // empty: success
    size_t expected_warnings;
};

class BootstrapCoordinatorTable : public ::testing::TestWithParam<Case> {};

TEST_P(BootstrapCoordinatorTable, RunsStepsInOrderAndCombinesOutcomes) {
    const Case& c = GetParam();
    log::Capture logs;
    Runtime runtime(2, 2);
    auto journal = std::make_shared<Journal>();
    const void* presentation_saw = nullptr;
    const void* shutdown_saw = nullptr;

    BootstrapSteps<TestPersistence, TestServices> steps;
    steps.runtime_startup = [&](TestPersistence& p) { return BootstrapStep<TestServices>(startup_step(p, c.startup_ok)); };
    steps.presentation = [&](TestPersistence& p, TestServices& s) {
        return BootstrapStep<void>(presentation_step(p, s, c.presentation_ok, &presentation_saw));
    };
    steps.shutdown = [&](TestServices& s) { return BootstrapStep<void>(shutdown_step(s, c.shutdown_ok, &shutdown_saw)); };

    Status result = runtime.block_on(run_bootstrap_coordinator(TestPersistence(journal), std::move(steps)));
    runtime.shutdown();

    EXPECT_EQ(*journal, c.expected_journal);
    if (c.expected_error.empty()) {
        EXPECT_TRUE(result);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.expected_error);
    }
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Runtime shutdown failed after presentation error: "),
              c.expected_warnings);
    if (c.expected_warnings == 1) {
        EXPECT_EQ(logs.count(log::Level::warn,
                             "Runtime shutdown failed after presentation error: Failed to flush usage counters"),
                  1u);
    }
    // Presentation and shutdown work on the one services object the start-up produced.
    if (c.startup_ok) {
        EXPECT_EQ(presentation_saw, shutdown_saw);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, BootstrapCoordinatorTable,
    ::testing::Values(
        Case{"AllSucceed", true, true, true,
             {"runtime startup", "presentation", "shutdown", "release services", "release persistence"}, "", 0},
        Case{"RuntimeStartupFails", false, true, true, {"runtime startup", "release persistence"}, "Failed to bind TCP server", 0},
        Case{"PresentationFails", true, false, true,
             {"runtime startup", "presentation", "shutdown", "release services", "release persistence"},
             "No usable network address", 0},
        Case{"ShutdownFails", true, true, false,
             {"runtime startup", "presentation", "shutdown", "release services", "release persistence"},
             "Failed to flush usage counters", 0},
        Case{"BothFail", true, false, false,
             {"runtime startup", "presentation", "shutdown", "release services", "release persistence"},
             "No usable network address", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BootstrapCoordinator, RunsOnlyTheStepsThatExist) {
    Runtime runtime(2, 2);
    auto journal = std::make_shared<Journal>();

    // No runtime start-up: nothing to present or shut down, the context is simply released.
    BootstrapSteps<TestPersistence, TestServices> none;
    EXPECT_TRUE(runtime.block_on(run_bootstrap_coordinator(TestPersistence(journal), std::move(none))));
    EXPECT_EQ(*journal, Journal{"release persistence"});

    journal->clear();
    BootstrapSteps<TestPersistence, TestServices> startup_only;
    startup_only.runtime_startup = [](TestPersistence& p) { return BootstrapStep<TestServices>(startup_step(p, true)); };
    EXPECT_TRUE(runtime.block_on(run_bootstrap_coordinator(TestPersistence(journal), std::move(startup_only))));
    EXPECT_EQ(*journal, (Journal{"runtime startup", "release services", "release persistence"}));
    runtime.shutdown();
}

TEST(BootstrapCoordinator, FailedPersistenceStartupRunsNoStep) {
    Runtime runtime(2, 2);
    auto journal = std::make_shared<Journal>();
    BootstrapSteps<TestPersistence, TestServices> steps;
    steps.runtime_startup = [](TestPersistence& p) { return BootstrapStep<TestServices>(startup_step(p, true)); };

    std::function<Result<TestPersistence>()> failing = [] { return Result<TestPersistence>(fail("Failed to open database")); };
    Status result = runtime.block_on(run_tray_program(failing, steps));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to open database");
    EXPECT_TRUE(journal->empty());

    std::function<Result<TestPersistence>()> working = [journal] { return Result<TestPersistence>(TestPersistence(journal)); };
    EXPECT_TRUE(runtime.block_on(run_tray_program(working, steps)));
    EXPECT_EQ(*journal, (Journal{"runtime startup", "release services", "release persistence"}));
    runtime.shutdown();
}

TEST(BootstrapExecutionPolicy, ShutdownAlwaysFollowsPresentation) {
    EXPECT_EQ(next_stage(BootstrapStage::runtime_startup, true), BootstrapStage::presentation);
    EXPECT_EQ(next_stage(BootstrapStage::runtime_startup, false), BootstrapStage::finished);
    EXPECT_EQ(next_stage(BootstrapStage::presentation, true), BootstrapStage::shutdown);
    EXPECT_EQ(next_stage(BootstrapStage::presentation, false), BootstrapStage::shutdown);
    EXPECT_EQ(next_stage(BootstrapStage::shutdown, true), BootstrapStage::finished);
    EXPECT_EQ(next_stage(BootstrapStage::shutdown, false), BootstrapStage::finished);
}

}  // namespace
}  // namespace moxu::app
