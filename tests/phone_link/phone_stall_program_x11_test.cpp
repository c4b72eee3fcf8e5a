// The real program on the private X server with a paired phone that stops reading: clipboard
// texts the program sends it pile up unread, and the program's hotkeys must still act at once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/installed_home.h"
#include "app/program_runner.h"
#include "support/child_process.h"
#include "support/phone_peer/phone_peer.h"
#include "support/private_bus.h"

extern char** environ;

namespace moxu {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = MOXU_TRAY_EXECUTABLE;

// xclip owning the X clipboard with `text` (its standard input) until another program takes the
// clipboard over, or until it is ended by its pid.
class ClipboardOwner {
public:
    explicit ClipboardOwner(const std::string& text) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(in[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(in[1]);
    }
    ~ClipboardOwner() { test::end_child(pid_); }
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

private:
    pid_t pid_ = -1;
};

TEST(PhoneStallProgramX11, HotkeysActAtOnceWhileThePhoneStopsReading) {
    test::TempHome home;
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    const uint16_t port = test::free_tcp_port();
    test::install_into(home, port, {{"preferred_ip", "127.0.0.1"}});

    test::RunningProgram program({kProgram.string()}, home.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
    ASSERT_NE(program.out().find("✅ 5 hotkeys registered"), std::string::npos) << program.out();

    const fs::path qr = test::product_folder(home) / "qr_code.png";
    const auto decoded = test::run_program({"/usr/bin/zbarimg", "--raw", "-q", qr.string()}, home.tmp());
    ASSERT_EQ(decoded.exit_code, 0);
    auto peer = test::PhonePeer::connect(port);
    ASSERT_TRUE(peer) << peer.error().render();
    test::PhoneIdentity phone;
    phone.device_name = "Pixel 8";
    phone.session_id = nlohmann::json::parse(decoded.out).at("sessionId").get<std::string>();
    auto paired = peer->pair(phone);
    ASSERT_TRUE(paired && *paired);
    ASSERT_TRUE(program.wait_for_output("   Device: Pixel 8")) << program.out();

    // From here the phone reads nothing. Texts of 1 MiB are copied on the desktop until far more
    // than the socket buffers hold is on its way to the phone.
    constexpr int kCopies = 8;
    std::vector<std::unique_ptr<ClipboardOwner>> owners;
    auto database = test::open_product_database(home);
    ASSERT_TRUE(database);
    const auto stored = [&] {
        auto conn = database->lock();
        auto n = conn->query_row("SELECT COUNT(*) FROM clipboard_history",
                                 [](const database::Statement& s) { return s.column_int64(0); });
        return n && *n ? **n : -1;
    };
    for (int i = 0; i < kCopies; ++i) {
        owners.push_back(std::make_unique<ClipboardOwner>(std::string(1 << 20, static_cast<char>('a' + i))));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (stored() < i + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(stored(), i + 1) << program.out();
    }

    // The history hotkey. A loop that awaited the stalled send would act only once the write to
    // the phone gave up (after 30 s), which also ends the phone's connection.
    ASSERT_EQ(test::run_program({"/usr/bin/xdotool", "key", "ctrl+space"}, home.tmp()).exit_code, 0);
    ASSERT_TRUE(program.wait_for_output("Clipboard window opened", 60s)) << program.out();
    const std::string out = program.out();
    const std::string before = out.substr(0, out.find("Clipboard window opened"));
    EXPECT_EQ(before.find("Failed to send clipboard"), std::string::npos) << out;
    EXPECT_EQ(before.find("Client disconnected"), std::string::npos) << out;

    // Shutdown does not wait for the phone either.
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.out() << program.backtraces();
    EXPECT_NE(program.out().find("Goodbye!"), std::string::npos);
}

}  // namespace
}  // namespace moxu
