#include "app/main_routine.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/runtime.h"
#include "support/temp_home.h"

namespace moxu::app {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempHome;
using test::write_file;

// Records which stages the main routine ran.
struct StageProbe {
    bool platform_prepared = false;
    int tray_runs = 0;
    std::optional<fs::path> image_opened;
    Status tray_result;

    MainRoutineStages stages(bool with_image_editor = true) {
        MainRoutineStages s;
        s.prepare_platform = [this] { platform_prepared = true; };
        if (with_image_editor) {
            s.open_command_line_image = [this](fs::path image) -> asio::awaitable<Status> {
                image_opened = image;
                co_return fail("the editor could not decode the image");
            };
        }
        s.run_tray_program = [this]() -> asio::awaitable<Status> {
            ++tray_runs;
            co_return tray_result;
        };
        return s;
    }
};

Status run(std::vector<std::string> args, MainRoutineStages stages) {
    Runtime runtime(2, 2);
    Status result = runtime.block_on(main_routine(std::move(args), std::move(stages)));
    runtime.shutdown();
    return result;
}

fs::path diagnostic(const TempHome& home, const char* name) { return home.data_home() / "moxu-notes-tray" / name; }

TEST(MainRoutine, FailedStartIsReportedInStartupErrorLog) {
    TempHome home;
    StageProbe probe;
    probe.tray_result = fail(Error("Address already in use (os error 98)", 98)
                                 .context("Failed to bind TCP server on 0.0.0.0:8889")
                                 .context("Runtime startup failed"));
    Status result = run({"/opt/moxu/moxu-notes-tray"}, probe.stages());

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Runtime startup failed");
    EXPECT_EQ(read_file(diagnostic(home, "startup-error.log")),
              "Startup failure: Runtime startup failed\n"
              "  [0] Runtime startup failed\n"
              "  [1] Failed to bind TCP server on 0.0.0.0:8889\n"
              "  [2] Address already in use (os error 98)\n");
    EXPECT_EQ(read_file(diagnostic(home, "main-entered.log")), "main entered\n");
}

TEST(MainRoutine, StartupErrorLogIsReplacedByTheNewFailure) {
    TempHome home;
    write_file(diagnostic(home, "startup-error.log"), "Startup failure: old\n  [0] old\n  [1] a much longer old cause\n");
    StageProbe probe;
    probe.tray_result = fail("Failed to open database");
    EXPECT_FALSE(run({"moxu-notes-tray"}, probe.stages()));
    EXPECT_EQ(read_file(diagnostic(home, "startup-error.log")),
              "Startup failure: Failed to open database\n  [0] Failed to open database\n");
}

TEST(MainRoutine, CleanRunLeavesAnOlderStartupErrorLogUntouched) {
    TempHome home;
    const std::string old = "Startup failure: earlier\n  [0] earlier\n";
    write_file(diagnostic(home, "startup-error.log"), old);
    StageProbe probe;
    EXPECT_TRUE(run({"moxu-notes-tray"}, probe.stages()));
    EXPECT_EQ(probe.tray_runs, 1);
    EXPECT_TRUE(probe.platform_prepared);
    EXPECT_EQ(read_file(diagnostic(home, "startup-error.log")), old);
    EXPECT_EQ(read_file(diagnostic(home, "main-entered.log")), "main entered\n");
}

TEST(MainRoutine, ImageArgumentOpensTheEditorInsteadOfTheTray) {
    TempHome home;
    const fs::path image = home.path() / "Shot.PNG";
    write_file(image, "not really a png");
    StageProbe probe;
    Status result = run({"moxu-notes-tray", image.string()}, probe.stages());

    ASSERT_FALSE(result) << "an image that cannot be opened ends the process with the reason";
    EXPECT_EQ(result.error().message(), "the editor could not decode the image");
    EXPECT_EQ(probe.image_opened, image);
    EXPECT_FALSE(probe.platform_prepared);
    EXPECT_EQ(probe.tray_runs, 0);
    EXPECT_FALSE(fs::exists(diagnostic(home, "startup-error.log")));
    EXPECT_TRUE(fs::exists(diagnostic(home, "main-entered.log")));

    // Without an editor in the build the image path still ends the process successfully.
    StageProbe without_editor;
    EXPECT_TRUE(run({"moxu-notes-tray", image.string()}, without_editor.stages(false)));
    EXPECT_EQ(without_editor.tray_runs, 0);
}

TEST(MainRoutine, OtherArgumentsStartTheTrayProgram) {
    TempHome home;
    write_file(home.path() / "notes.txt", "text");
    const std::vector<std::vector<std::string>> argument_lists = {
        {"moxu-notes-tray"},
        {"moxu-notes-tray", (home.path() / "missing.png").string()},
        {"moxu-notes-tray", (home.path() / "notes.txt").string()},
        {"moxu-notes-tray", "--minimized"},
    };
    for (const auto& args : argument_lists) {
        StageProbe probe;
        EXPECT_TRUE(run(args, probe.stages())) << args.back();
        EXPECT_EQ(probe.tray_runs, 1) << args.back();
        EXPECT_TRUE(probe.platform_prepared) << args.back();
        EXPECT_FALSE(probe.image_opened) << args.back();
    }
}

std::string exit_output(const Status& status, int* code) {
    std::FILE* stream = std::tmpfile();
    *code = exit_code_for(status, stream);
    std::rewind(stream);
    std::string out;
    for (int c; (c = std::fgetc(stream)) != EOF;) out += static_cast<char>(c);
    std::fclose(stream);
    return out;
}

TEST(MainRoutine, ExitCodeAndStandardErrorFollowTheResult) {
    int code = -1;
    EXPECT_EQ(exit_output(ok(), &code), "");
    EXPECT_EQ(code, 0);

    EXPECT_EQ(exit_output(fail("Failed to open database"), &code), "Error: Failed to open database\n");
    EXPECT_EQ(code, 1);

    Error one_cause = Error("Permission denied (os error 13)", 13).context("Failed to open database");
    EXPECT_EQ(exit_output(fail(one_cause), &code),
              "Error: Failed to open database\n\nCaused by:\n    Permission denied (os error 13)\n");
    EXPECT_EQ(code, 1);

    Error two_causes = one_cause.context("Persistence startup failed");
    EXPECT_EQ(exit_output(fail(two_causes), &code),
              "Error: Persistence startup failed\n\nCaused by:\n    0: Failed to open database\n"
              "    1: Permission denied (os error 13)\n");
    EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace moxu::app
