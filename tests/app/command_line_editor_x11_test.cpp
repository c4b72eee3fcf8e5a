// The real program given an image: the editor opens on it, and the process ends when it closes.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "image/image_io.h"
#include "support/temp_home.h"
#include "support/test_images.h"

extern char** environ;

namespace moxu {
namespace {
namespace fs = std::filesystem;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Waits up to `timeout` for the child to end; kills it (by its pid) when it does not.
int wait_for_exit(pid_t pid, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(CommandLineEditorX11, ImageArgumentOpensTheEditorAndEndsWithIt) {
    test::TempHome home;
    const fs::path image = home.path() / "Shot.PNG";
    auto png = image_io::encode_png(test::random_image(320, 200, 5));
    ASSERT_TRUE(png);
    test::write_file(image, std::string(png->begin(), png->end()));

    // Under the leak checker: fontconfig keeps parts of its configuration unreachable for the
    // life of the process.
    const fs::path suppressions = home.path() / "lsan.supp";
    test::write_file(suppressions, "leak:libfontconfig.so\n");
    home.env().set("LSAN_OPTIONS", "suppressions=" + suppressions.string());

    const std::string program = MOXU_TRAY_EXECUTABLE;
    const std::string path = image.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

    const int found = run("timeout 20 xdotool search --sync --name '^Area Selection$'");
    EXPECT_EQ(found, 0) << "the editor window appeared";
    // The editor shows the 320 x 200 image selected in the middle of the screen.
    EXPECT_EQ(run("timeout 5 xdotool search --name '^Area Selection$' getwindowgeometry | grep -q 1920x1080"), 0);
    EXPECT_EQ(run("timeout 10 xdotool search --sync --name '^ToolbarVerticalToolbar$'"), 0)
        << "the toolbars stand beside the image";
    run("xdotool key Escape");
    EXPECT_EQ(wait_for_exit(pid, std::chrono::seconds(20)), 0);
    EXPECT_NE(run("xwininfo -root -tree | grep -q '\"Area Selection\"'"), 0) << "no window is left";
    EXPECT_NE(run("xwininfo -root -tree | grep -q '\"ToolbarVerticalToolbar\"'"), 0) << "no toolbar is left";
}

}  // namespace
}  // namespace moxu
