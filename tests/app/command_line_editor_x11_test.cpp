// The real program given an image: the editor opens on it, and the process ends when it closes.
// What its Copy and OCR buttons put on the clipboard is still there after it ended: a clipboard
// manager took it, or the program's background server serves it until another program copies.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <set>

#include "app/program_runner.h"
#include "image/image_io.h"
#include "platform/system_clipboard.h"
#include "support/notification_server.h"
#include "support/private_bus.h"
#include "support/temp_home.h"
#include "support/test_images.h"

// Last: Xlib's macros (Status, Bool) would rewrite names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/clipboard_manager.h"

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

// ---- Copy and OCR outlive the editor ----

using namespace std::chrono_literals;

// The process of the window that owns the clipboard, by its _NET_WM_PID; 0 when none says.
pid_t clipboard_owner_pid() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    pid_t pid = 0;
    const Window owner = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (owner != 0 && XGetWindowProperty(d, owner, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                                         &format, &count, &after, &data) == Success &&
        data && count == 1)
        pid = pid_t(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    XCloseDisplay(d);
    return pid;
}

// Gone, or ended and waiting only to be reaped by whoever adopted it.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class CommandLineEditorClipboard : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok());
        // Any earlier owner's data must not pass for ours.
        auto clipboard = open_system_clipboard();
        ASSERT_TRUE(clipboard);
        ASSERT_TRUE((*clipboard)->clear());
    }

    std::string editor_image(const RgbaImage& image) {
        const fs::path file = home_.path() / "edit me.png";
        auto png = image_io::encode_png(image);
        EXPECT_TRUE(png);
        if (png) test::write_file(file, std::string(png->begin(), png->end()));
        return file.string();
    }

    // The editor is open with its toolbars; its horizontal toolbar's window id.
    std::string open_editor() {
        EXPECT_EQ(run("timeout 20 xdotool search --sync --name '^Area Selection$'"), 0);
        auto toolbar = test::run_program({"/usr/bin/timeout", "10", "/usr/bin/xdotool", "search", "--sync", "--name",
                                          "^ToolbarHorizontalToolbar$"},
                                         home_.tmp());
        EXPECT_EQ(toolbar.exit_code, 0);
        std::string id = toolbar.out.substr(0, toolbar.out.find('\n'));
        return id;
    }

    std::string read_clipboard(const std::string& target) {
        auto read = test::run_program({"/usr/bin/timeout", "10", "/usr/bin/xclip", "-selection", "clipboard", "-t",
                                       target, "-o"},
                                      home_.tmp());
        return read.exit_code == 0 ? read.out : std::string();
    }

    // Without a manager the program's background server owns the clipboard; it ends once
    // another program copies (ended by its pid here if it does not).
    void expect_background_server_until_another_copy(pid_t editor) {
        const pid_t server = clipboard_owner_pid();
        ASSERT_GT(server, 0);
        EXPECT_NE(server, editor);
        std::string cmdline = test::read_file("/proc/" + std::to_string(server) + "/cmdline");
        EXPECT_NE(cmdline.find(std::string(kClipboardServerArgument)), std::string::npos) << cmdline;
        {
            auto other = open_system_clipboard();
            ASSERT_TRUE(other);
            ASSERT_TRUE((*other)->write_text("another program's copy"));
            EXPECT_TRUE(eventually([&] { return process_ended(server); })) << "the background server goes on";
        }
        if (!process_ended(server)) kill(server, SIGKILL);
    }

    test::TempHome home_;
    test::PrivateBus bus_;
    std::optional<test::StandInClipboardManager> manager_;
};

TEST_P(CommandLineEditorClipboard, CopyIsStillPasteableAfterTheEditorEnded) {
    const bool with_manager = GetParam();
    if (with_manager) {
        manager_.emplace();
        ASSERT_TRUE(manager_->running());
    }
    const RgbaImage image = test::random_image(320, 200, 11);
    test::RunningProgram program({MOXU_TRAY_EXECUTABLE, editor_image(image)}, home_.path());
    open_editor();
    run("xdotool key ctrl+c");
    ASSERT_EQ(program.wait_exit(20s), 0) << program.out() << program.err();

    const std::string png = read_clipboard("image/png");
    auto pasted = image_io::decode(std::vector<uint8_t>(png.begin(), png.end()));
    ASSERT_TRUE(pasted) << "nothing pasteable: " << program.out();
    EXPECT_TRUE(*pasted == image) << "the edit as it was copied";
    if (with_manager) {
        EXPECT_EQ(manager_->save_requests(), 1);
        EXPECT_EQ(manager_->saved_targets(), (std::set<std::string>{"image/png", "image/bmp"}));
    } else {
        expect_background_server_until_another_copy(program.pid());
    }
}

TEST_P(CommandLineEditorClipboard, OcrButtonPutsTheTextOnTheClipboardWithTheNotice) {
    const bool with_manager = GetParam();
    if (with_manager) manager_.emplace();
    test::NotificationServer notifications(bus_.address());
    // The English data the installed program would have downloaded.
    const fs::path tessdata = home_.data_home() / "moxu-notes-tray" / "tessdata";
    fs::create_directories(tessdata);
    fs::copy_file("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", tessdata / "eng.traineddata");
    const fs::path picture = home_.path() / "text.png";
    ASSERT_EQ(run("convert -size 640x140 xc:white -fill black -font DejaVu-Sans -pointsize 40 -annotate +30+85 "
                  "'Quick brown fox 42' '" + picture.string() + "'"),
              0);

    test::RunningProgram program({MOXU_TRAY_EXECUTABLE, picture.string()}, home_.path());
    const std::string toolbar = open_editor();
    ASSERT_FALSE(toolbar.empty());
    // The OCR button of the horizontal toolbar.
    run("xdotool mousemove --window " + toolbar + " 159 21 click 1");
    ASSERT_EQ(program.wait_exit(60s), 0) << program.out() << program.err();

    EXPECT_EQ(read_clipboard("UTF8_STRING").substr(0, 18), "Quick brown fox 42") << program.out();
    ASSERT_TRUE(notifications.wait_for_calls(1));
    const auto calls = notifications.calls();
    EXPECT_EQ(calls.back().summary, "OCR Complete");
    EXPECT_EQ(calls.back().body.find(" chars extracted ("), 2u) << calls.back().body;
    if (with_manager) EXPECT_EQ(manager_->save_requests(), 1);
    else expect_background_server_until_another_copy(program.pid());
}

INSTANTIATE_TEST_SUITE_P(Manager, CommandLineEditorClipboard, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithClipboardManager" : "WithoutClipboardManager";
                         });

}  // namespace
}  // namespace moxu
