#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "core/diagnostic_files.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "support/temp_home.h"

namespace moxu {
namespace {
namespace fs = std::filesystem;

std::string panic_log(const test::TempHome& home) {
    return test::read_file(home.data_home() / "moxu-notes-tray" / "panic.log");
}

TEST(Panic, ExceptionInTaskIsLoggedAndOnlyThatTaskEnds) {
    test::TempHome home;
    Runtime rt(2, 2);
    std::atomic<bool> other_ran{false};
    rt.block_on([&]() -> asio::awaitable<void> {
        spawn([]() -> asio::awaitable<void> {
            panic("capture buffer missing");
            co_return;
        }());
        co_await sleep_for(std::chrono::milliseconds(50));
        co_await spawn_blocking([&] { other_ran = true; });
    }());
    EXPECT_TRUE(other_ran);
    const std::string text = panic_log(home);
    EXPECT_TRUE(text.starts_with("panic at ")) << text;
    EXPECT_NE(text.find("panic_test.cpp:"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(": capture buffer missing\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(Panic, ExceptionInNativeThreadIsLoggedAndProcessLivesOn) {
    test::TempHome home;
    spawn_thread("worker-test", [] { throw std::runtime_error("first"); }).join();
    spawn_thread("worker-test", [] { throw 42; }).join();
    // Each panic replaces the file: only the second is kept.
    EXPECT_EQ(panic_log(home), "panic at <unknown>: non-string panic payload\n");
}

TEST(Panic, PanicOnTheMainThreadWritesTheLogAndEndsTheProcess) {
    test::TempHome home;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What main does first; then a panic that nothing catches, as on the main thread (the
        // test framework would catch it here, so it leaves through a noexcept frame).
        install_panic_hook();
        []() noexcept { panic("settings record missing"); }();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool failed = (WIFEXITED(status) && WEXITSTATUS(status) != 0) || WIFSIGNALED(status);
    EXPECT_TRUE(failed) << status;
    const std::string text = panic_log(home);
    EXPECT_TRUE(text.starts_with("panic at ")) << text;
    EXPECT_NE(text.find("panic_test.cpp:"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(": settings record missing\n")) << text;
}

TEST(DiagnosticFiles, LandsInDataFolderCreatingParents) {
    test::TempHome home;
    write_diagnostic_file("main-entered.log", "main entered\n");
    EXPECT_EQ(test::read_file(home.data_home() / "moxu-notes-tray" / "main-entered.log"), "main entered\n");
    struct stat st{};
    ASSERT_EQ(stat((home.data_home() / "moxu-notes-tray" / "main-entered.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(home.tmp() / ("moxu-notes-tray-" + std::to_string(getuid())) / "main-entered.log"));
}

TEST(DiagnosticFiles, RefusesPlantedSymlinkAndFallsBack) {
    test::TempHome home;
    const fs::path folder = home.data_home() / "moxu-notes-tray";
    fs::create_directories(folder);
    const fs::path victim = home.path() / "victim.txt";
    test::write_file(victim, "precious");
    fs::create_symlink(victim, folder / "panic.log");
    write_diagnostic_file("panic.log", "panic at x: y\n");
    EXPECT_EQ(test::read_file(victim), "precious");
    EXPECT_EQ(test::read_file(home.tmp() / ("moxu-notes-tray-" + std::to_string(getuid())) / "panic.log"),
              "panic at x: y\n");
}

TEST(DiagnosticFiles, ReadOnlyFirstPlaceFallsBackToNext) {
    test::TempHome home;
    const fs::path folder = home.data_home() / "moxu-notes-tray";
    fs::create_directories(folder);
    // Root ignores permission bits, so the write runs as an unprivileged user when we are root.
    const uid_t nobody = 65534;
    if (getuid() == 0) {
        for (auto& p : fs::recursive_directory_iterator(home.path())) chown(p.path().c_str(), nobody, nobody);
        chown(home.path().c_str(), nobody, nobody);
    }
    chmod(folder.c_str(), 0500);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (getuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(3);
        write_diagnostic_file("startup-error.log", "Startup failure: x\n");
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const uid_t writer = getuid() == 0 ? nobody : getuid();
    EXPECT_FALSE(fs::exists(folder / "startup-error.log"));
    EXPECT_EQ(test::read_file(home.tmp() / ("moxu-notes-tray-" + std::to_string(writer)) / "startup-error.log"),
              "Startup failure: x\n");
}

TEST(DiagnosticFiles, ForeignTempFolderIsNotUsed) {
    test::TempHome home;
    const fs::path planted = home.tmp() / ("moxu-notes-tray-" + std::to_string(getuid()));
    fs::create_directories(home.path() / "elsewhere");
    fs::create_symlink(home.path() / "elsewhere", planted);
    EXPECT_TRUE(private_temp_folder().empty());
    fs::remove(planted);
    fs::create_directories(planted);
    chmod(planted.c_str(), 0777);
    EXPECT_TRUE(private_temp_folder().empty());
}

}  // namespace
}  // namespace moxu
