// The real program on the private X server and session bus: it starts, pairs with the stand-in
// phone through the code in its QR file, puts the phone's clipboard text on the X clipboard and
// ends cleanly on SIGTERM; its tray item registers with the panel, whose menu reaches the
// command handler and opens the settings window and the script editor, and its hotkeys open the capture overlay and the
// history window.

#include <gtest/gtest.h>

#include <poll.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "app/foreign_window.h"
#include "app/installed_home.h"
#include "app/program_runner.h"
#include "database/analytics_repository.h"
#include "platform/data_protection.h"
#include "support/keyring_daemon.h"
#include "support/notification_server.h"
#include "support/phone_peer/phone_peer.h"
#include "support/private_bus.h"
#include "support/wait.h"
#include "ui/tray_panel.h"

// Last: Xlib's macros (Status, Bool) would rewrite names in the headers above.
#include "support/clipboard_manager.h"

namespace moxu {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = MOXU_TRAY_EXECUTABLE;
using test::within;

// A server on 127.0.0.1 that takes every connection and never says a word: a TLS handshake or a
// request sent to it waits until the connection goes. Its connections end with it.
class SilentServer {
public:
    // Binds to port 0 on the loopback address, so the kernel picks a free port, and reads the
    // number back before the thread starts. https_url() is therefore valid as soon as the object
    // exists.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The poll below has no timeout, so the thread needs something to wake it: a byte written
        // to this pipe by the destructor.
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] {
            // Accepted connections are kept open and never read. Closing one would let the client
            // fail at once instead of waiting, which is the state the test needs.
            std::vector<int> held;
            for (;;) {
                pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                // The stop pipe is looked at before accept, so a waiting connection cannot delay
                // the end.
                if (::poll(fds, 2, -1) < 0 || fds[1].revents) break;
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                held.push_back(client);
                ++accepted_;
            }
            for (int c : held) ::close(c);
        });
    }
    ~SilentServer() {
        // The order matters: wake the thread, join it, and only then close the descriptors. Closed
        // earlier, their numbers could be reused by the process while the thread still polls them.
        const char byte = 'x';
        (void)!::write(stop_[1], &byte, 1);
        thread_.join();
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    std::string https_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    // Written by the server thread and read by the test, so it has to be atomic.
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Standard output of a command run without a shell.
std::string command_output(const std::vector<std::string>& args, const fs::path& scratch) {
    // A command that fails gives an empty string, the same as one that prints nothing; callers
    // treat both as "not found". The output goes to program.out in `scratch`, a name the program
    // under test uses too, in home_.path(). Passing that folder here would truncate the log that
    // the tests are still reading, so they pass home_.tmp().
    auto run = test::run_program(args, scratch);
    return run.exit_code == 0 ? run.out : std::string();
}

// Returns the first column of the first row, or -1 when the query fails or finds no row. The
// counts compared here are never negative, so an expected 0 cannot be met by a broken query. The
// connection stays locked until the function returns.
int64_t scalar(const database::ConnectionHandle& connection, const std::string& sql) {
    auto conn = connection->lock();
    auto v = conn->query_row(sql, [](const database::Statement& s) { return s.column_int64(0); });
    return v && *v ? **v : -1;
}

// Positions of `lines` in `out`, each after the one before; fails naming the first missing.
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
    // The search goes on behind the end of each match, so one piece of the log cannot satisfy two
    // entries, while other lines may lie between them. ASSERT_NE leaves only this helper; the
    // calling test continues with its failure recorded.
    size_t at = 0;
    for (const auto& line : lines) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        at = found + line.size();
    }
}

// Gives every test its own home, bus and port. SetUp runs before the program is started, so a test
// can still change settings, files or environment before it spawns one.
class ProgramX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok());
        // The port is chosen first and then written into the stored settings, so the program
        // listens where the test's phone will connect.
        port_ = test::free_tcp_port();
        // A fixed preferred address makes the logged server IP and the one in the QR code the same
        // on machines with other network interfaces.
        test::install_into(home_, port_, {{"preferred_ip", "127.0.0.1"}});
    }
    int64_t sessions() {
        return scalar(test::open_product_database(home_),
                      "SELECT value FROM analytics_counters WHERE key = 'app_sessions_total'");
    }

    test::TempHome home_;
    // A bus of its own with nothing to activate: the program must not start a keyring daemon on
    // the shared one (its key file protection falls back to the private file).
    test::PrivateBus bus_;
    uint16_t port_ = 0;
};

TEST_F(ProgramX11Test, StartsCountsTheRunAndSaysGoodbyeOnSigterm) {
    test::RunningProgram program({kProgram.string()}, home_.path());
    // "Scan " is the last of the start-up lines checked below. Stopping at an earlier one could
    // end the program before the rest are logged.
    ASSERT_TRUE(program.wait_for_output("Scan ")) << program.out() << program.err();
    // No window draws with OpenGL, so the GL stack (and LLVM with it) stays out of memory.
    const std::string maps = test::read_file(fs::path("/proc") / std::to_string(program.pid()) / "maps");
    // An unreadable maps file would come back empty and make each of the absence checks below
    // pass, so it is ruled out first.
    ASSERT_FALSE(maps.empty());
    for (const char* library : {"libGLX_mesa", "libLLVM", "_dri.so"}) {
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded";
    }
    // A program killed by the signal would give 128 + 15 = 143, and one that hangs gives no value
    // at all. Only 0 shows that it handled SIGTERM and ended by itself.
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.out() << program.backtraces();
    // Read after the end, so the copy also holds the shutdown lines.
    const std::string out = program.out();
    expect_in_order(out, {
        "Initializing database...",
        "Database initialized: ",
        "Repositories created",
        "User settings loaded (port: " + std::to_string(port_) + ")",
        "Clipboard window will show max 30 items",
        "OCR Language Service initialized: ",
        "Initializing controllers...",
        "Communication controller initialized",
        "PasteMonitor wired (clear_after_paste=false)",
        "Auto-clear clipboard disabled",
        "Socket server listening on port " + std::to_string(port_),
        "Clipboard monitoring started",
        "Server IP: 127.0.0.1",
        "QR Code saved: ",
        "Application ready - running in system tray",
        "Scan ",
        "Shutdown signal received",
        "Cleaning up...",
        "Socket server stopped",
        "CommunicationController stopped",
        "Clipboard monitoring stopped",
        "Goodbye!",
    });
    EXPECT_EQ(sessions(), 1);
    EXPECT_FALSE(fs::exists(test::product_folder(home_) / "qr_code.png")) << "removed at shutdown";
}

TEST_F(ProgramX11Test, PhonePairsWithTheQrCodeAndItsClipboardReachesTheDesktop) {
    {
        // A complete earlier run, in its own block so that it is over before the next one needs
        // the same port and database. It raises the session counter to 1, which makes the 2 below
        // meaningful, and it shows that SIGINT ends the program as cleanly as SIGTERM.
        test::RunningProgram first({kProgram.string()}, home_.path());
        ASSERT_TRUE(first.wait_for_output("Application ready"));
        ASSERT_EQ(first.stop(SIGINT), 0);
    }
    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
    EXPECT_EQ(sessions(), 2) << "one more per start";

    const fs::path qr = test::product_folder(home_) / "qr_code.png";
    // The picture carries the session id that a phone pairs with, so it must be readable by its
    // owner alone (mode 0600).
    EXPECT_EQ(fs::status(qr).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // With --raw, zbarimg leaves out the "QR-Code:" prefix, so its output can be parsed as JSON
    // directly.
    const std::string decoded = command_output({"/usr/bin/zbarimg", "--raw", "-q", qr.string()}, home_.tmp());
    ASSERT_FALSE(decoded.empty());
    const auto payload = nlohmann::json::parse(decoded);
    EXPECT_EQ(payload.at("serverIp"), "127.0.0.1");
    EXPECT_EQ(payload.at("port"), port_);

    auto peer = test::PhonePeer::connect(port_);
    ASSERT_TRUE(peer) << peer.error().render();
    test::PhoneIdentity phone;
    phone.device_name = "Pixel 8";
    // The session id has to come from this run's QR file; it is what the phone presents when it
    // pairs.
    phone.session_id = payload.at("sessionId").get<std::string>();
    auto paired = peer->pair(phone);
    // Checks both levels: that the exchange itself worked, and the answer it brought.
    ASSERT_TRUE(paired && *paired);
    ASSERT_TRUE(program.wait_for_output("   Device: Pixel 8"));

    // The same words stand in the JSON below and must be changed together. The accented letter
    // also checks that UTF-8 survives the way from the socket to the X clipboard.
    const std::string text = "héllo from the phone";
    ASSERT_TRUE(peer->send_text(R"({"type":"clipboard_sync","payload":"héllo from the phone","timestamp":"2026-03-01T10:20:30Z"})"));
    ASSERT_TRUE(program.wait_for_output("Clipboard synced to desktop")) << program.out();
    EXPECT_EQ(command_output({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, home_.tmp()), text);
    // Two monitor cycles later the text is still neither in the history nor sent back.
    EXPECT_TRUE(peer->stays_quiet(1200ms));
    // Opened while the program still runs, and kept for the query after its end.
    auto connection = test::open_product_database(home_);
    EXPECT_EQ(scalar(connection, "SELECT COUNT(*) FROM clipboard_history"), 0);
    EXPECT_EQ(program.out().find(text), std::string::npos) << "phone text is never logged";

    EXPECT_EQ(program.stop(SIGTERM), 0) << program.out() << program.backtraces();
    const std::string out = program.out();
    // The phone is disconnected while the server still runs, which is what leaves time to write
    // the end of the connection row checked below.
    expect_in_order(out, {"Cleaning up...", "Client disconnected manually", "Socket server stopped", "Goodbye!"});
    EXPECT_TRUE(peer->wait_closed(2000ms));
    EXPECT_EQ(scalar(connection, "SELECT COUNT(*) FROM connection_log WHERE disconnected_at IS NOT NULL"), 1)
        << "the connection row is ended before the process goes";
}

// A phone paired with the code of the program's QR file.
std::optional<test::PhonePeer> pair_phone(test::RunningProgram& program, const test::TempHome& home, uint16_t port) {
    // Returns nothing when a step fails, so the caller only has to test the result. The QR file
    // must already be there: call this after "Application ready", which the program logs after
    // saving the picture.
    const fs::path qr = test::product_folder(home) / "qr_code.png";
    const std::string decoded = command_output({"/usr/bin/zbarimg", "--raw", "-q", qr.string()}, home.tmp());
    if (decoded.empty()) return std::nullopt;
    auto peer = test::PhonePeer::connect(port);
    if (!peer) return std::nullopt;
    test::PhoneIdentity phone;
    phone.device_name = "Pixel 8";
    phone.session_id = nlohmann::json::parse(decoded).at("sessionId").get<std::string>();
    auto paired = peer->pair(phone);
    if (!paired || !*paired || !program.wait_for_output("   Device: Pixel 8")) return std::nullopt;
    // The peer is moved out because it is the live connection. The caller must keep it as long as
    // the phone should stay connected.
    return std::move(*peer);
}

// What the program put on the clipboard (the phone's text) is pasteable after it ended, through
// the clipboard manager it handed it to; a manager that never answers delays the end by the
// hand-over's bound only.
TEST_F(ProgramX11Test, ClipboardItLeftOutlivesItThroughTheClipboardManager) {
    using Behaviour = test::StandInClipboardManager::Behaviour;
    // Every round has its own manager and its own program over the same home. Both go at the end
    // of the loop body, the program first, so the second round finds the port and the manager's
    // role free again.
    for (const Behaviour behaviour : {Behaviour::saves, Behaviour::never_answers}) {
        const bool saves = behaviour == Behaviour::saves;
        SCOPED_TRACE(saves ? "a manager that saves" : "a manager that never answers");
        test::StandInClipboardManager manager(behaviour);
        ASSERT_TRUE(manager.running());
        test::RunningProgram program({kProgram.string()}, home_.path());
        ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
        auto peer = pair_phone(program, home_, port_);
        ASSERT_TRUE(peer) << program.out();
        // Put into the JSON below without escaping, so the texts must hold no quotes or
        // backslashes.
        const std::string text = saves ? "kept after the end" : "gone with the program";
        ASSERT_TRUE(peer->send_text(R"({"type":"clipboard_sync","payload":")" + text + R"(","timestamp":"2026-03-01T10:20:30Z"})"));
        ASSERT_TRUE(program.wait_for_output("Clipboard synced to desktop")) << program.out();

        // Taken right before the signal, so the measured time covers the whole shutdown and not
        // only the hand-over.
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(program.stop(SIGTERM), 0) << program.out() << program.backtraces();
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(manager.save_requests(), 1);
        if (saves) {
            expect_in_order(program.out(), {"Clipboard monitoring stopped", "Clipboard handed to the clipboard manager", "Goodbye!"});
            // An X selection is served by the client that owns it. The program has ended here, so
            // the text can come only from the manager.
            EXPECT_EQ(command_output({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, home_.tmp()), text);
        } else {
            expect_in_order(program.out(), {"Clipboard hand-over: no answer from the clipboard manager", "Goodbye!"});
            // The 2 s of waiting plus 4 s for the rest of the shutdown; a hand-over without a
            // bound would run past this.
            EXPECT_LT(took, 6s) << "the hand-over waits 2 s at most";
        }
    }
}

// Runs xdotool with `args` until `program` logs `effect` (a grab may not be in place at the first
// try); false when it never does.
bool xdotool_until(test::RunningProgram& program, const std::vector<std::string>& args, const std::string& effect,
                   int tries = 20) {
    // With 20 tries of 300 ms each, this gives up after about 6 s. The command may run several
    // times, so use it only where repeating does no harm; a key that toggles a window is sent once
    // through run_program instead. The whole log is searched, so an `effect` that an earlier step
    // already logged counts at once.
    std::vector<std::string> command{"/usr/bin/xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    for (int i = 0; i < tries; ++i) {
        // An xdotool that fails ends the attempts immediately; only a missing effect is tried
        // again.
        if (test::run_program(command, fs::temp_directory_path()).exit_code != 0) return false;
        if (program.wait_for_output(effect, 300ms)) return true;
    }
    return false;
}

bool press_until(test::RunningProgram& program, const std::string& keys, const std::string& effect) {
    return xdotool_until(program, {"key", keys}, effect);
}

// Whether a mapped window has `title`.
bool window_shown(const std::string& title, const fs::path& scratch) {
    // Polls for up to 2 s, because a window is mapped some time after the action that opens it.
    // xdotool takes the title as a pattern that may match anywhere in a name, so "About" also
    // finds longer titles.
    return within(2s, [&] {
        return !command_output({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title}, scratch).empty();
    });
}

TEST_F(ProgramX11Test, TrayItemRegistersWithThePanelAndItsExitEntryEndsTheProgram) {
    // The watcher has to be on the bus before the program starts, so that the tray item finds a
    // panel to register with.
    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(within(5s, [&] { return watcher.running(); }));
    // Installs again over the fixture's settings to turn the exit question off. With it on, Exit
    // would open a dialog and the program would not end by itself.
    test::install_into(home_, port_, {{"confirm.exit_app", "false"}});
    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
    ASSERT_TRUE(within(5s, [&] { return !watcher.registrations().empty(); })) << program.out();
    EXPECT_FALSE(fs::exists(test::product_folder(home_) / "tray-thread-error.log"));

    test::Panel panel(bus_.address());
    const std::string item = watcher.registrations().front();
    // Kept in a variable because the entries found below are pointers into it; they must not
    // outlive it.
    const test::MenuNode menu = panel.layout(item);
    const test::MenuNode* exit = menu.find("Exit");
    ASSERT_NE(exit, nullptr) << "the menu has its fixed entries";
    const test::MenuNode* about = menu.find("About");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(panel.click(item, about->id), "");
    EXPECT_TRUE(window_shown("About", home_.tmp())) << "the About entry reaches the About window\n" << program.out();
    EXPECT_EQ(panel.click(item, exit->id), "");

    // No signal is sent here: wait_exit only waits, so an exit code proves that the menu entry
    // ended the program.
    EXPECT_EQ(program.wait_exit(), 0) << program.out() << program.err();
    // The entry labelled "Exit" appears in the log as the action "Quit".
    expect_in_order(program.out(), {"System tray initialized", "PROCESSING MENU ACTION: About", "PROCESSING MENU ACTION: Quit",
                                    "Quit requested from menu", "Cleaning up...", "Goodbye!"});
}

TEST_F(ProgramX11Test, TrayEntriesOpenTheSettingsWindowWhichEscapeClosesAndTheScriptEditor) {
    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(within(5s, [&] { return watcher.running(); }));
    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
    ASSERT_TRUE(within(5s, [&] { return !watcher.registrations().empty(); })) << program.out();

    test::Panel panel(bus_.address());
    const std::string item = watcher.registrations().front();
    const test::MenuNode menu = panel.layout(item);
    const test::MenuNode* settings = menu.find("Settings");
    ASSERT_NE(settings, nullptr);
    // The script editor's entry opens the editor, empty (before the settings entry, whose
    // opening rebuilds the menu under new ids).
    const test::MenuNode* editor = menu.find("✏  Automation Script Editor");
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(panel.click(item, editor->id), "");
    EXPECT_TRUE(window_shown("Automation Script Editor", home_.tmp())) << program.out();
    expect_in_order(program.out(), {"Opening Automation Script Editor from tray", "Script editor: window shown"});

    // The ids come from the layout read before the editor was opened. They are still valid because
    // it is the settings window, not the editor, whose opening rebuilds the menu.
    EXPECT_EQ(panel.click(item, settings->id), "");
    ASSERT_TRUE(program.wait_for_output("Settings window created and shown")) << program.out();
    const std::string title = "Settings - Moxu Notes Tray";
    ASSERT_TRUE(window_shown(title, home_.tmp())) << program.out();

    // No window manager hands out the focus here: the window is given it before the key.
    const std::string id = command_output({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title}, home_.tmp());
    ASSERT_FALSE(id.empty());
    // xdotool prints one id per line; the first is enough.
    const std::string window = id.substr(0, id.find('\n'));
    // Focus and key go in one command: --sync waits until the window has the focus, so Escape
    // cannot reach another one. A retry repeats both steps.
    ASSERT_TRUE(xdotool_until(program, {"windowfocus", "--sync", window, "key", "Escape"}, "Settings cancelled"))
        << program.out();
    EXPECT_TRUE(within(2s, [&] {
        return command_output({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title}, home_.tmp()).empty();
    })) << "the window is gone";
    expect_in_order(program.out(), {"PROCESSING MENU ACTION: Settings", "Opening Settings window...",
                                    "Settings window created and shown", "Settings cancelled"});
    // Opening it again works: the closed window left no "already open" state behind. The menu
    // was rebuilt after the first opening, so its ids are read again.
    const test::MenuNode rebuilt = panel.layout(item);
    const test::MenuNode* again = rebuilt.find("Settings");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(panel.click(item, again->id), "");
    // The check above saw the title disappear, so a match now is a new window and not the old one.
    ASSERT_TRUE(window_shown(title, home_.tmp())) << program.out();
    EXPECT_EQ(program.out().find("Settings window is already open"), std::string::npos) << program.out();

    EXPECT_EQ(program.stop(SIGTERM), 0) << program.out() << program.backtraces();
}

TEST_F(ProgramX11Test, HotkeysOpenTheCaptureOverlayAndTheClipboardHistoryAndQuit) {
    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
    // Searched without waiting: the grabs must be in place by the time the program calls itself
    // ready.
    ASSERT_NE(program.out().find("✅ 5 hotkeys registered"), std::string::npos) << program.out();

    // The overlay takes the whole screen and the keyboard; Esc cancels it.
    ASSERT_EQ(test::run_program({"/usr/bin/xdotool", "key", "ctrl+shift+s"}, home_.tmp()).exit_code, 0);
    ASSERT_TRUE(program.wait_for_output("✅ Overlay window created")) << program.out();
    // Escape may be sent repeatedly, since the overlay can be logged as created before it receives
    // keys.
    ASSERT_TRUE(press_until(program, "Escape", "Failed to capture screen: Selection cancelled")) << program.out();
    expect_in_order(program.out(), {"Hotkey: Screen capture (Ctrl+Shift+S)", "Virtual screen captured: ",
                                    "Selection cancelled"});

    // One press: a second one would close the window again.
    ASSERT_EQ(test::run_program({"/usr/bin/xdotool", "key", "ctrl+space"}, home_.tmp()).exit_code, 0);
    ASSERT_TRUE(program.wait_for_output("Clipboard window opened")) << program.out();
    EXPECT_TRUE(window_shown("Clipboard History", home_.tmp())) << "the history window is on the screen";

    ASSERT_TRUE(press_until(program, "ctrl+shift+q", "Quit requested from hotkey")) << program.out();
    // As with the menu entry, nothing but the hotkey asks for the end, so the code shows that the
    // quit command went all the way through.
    EXPECT_EQ(program.wait_exit(), 0) << program.err();
    expect_in_order(program.out(), {"Quit requested from hotkey", "Cleaning up...", "Goodbye!"});
}

TEST_F(ProgramX11Test, ACaptureSelectedWithTheHotkeyIsSavedAndStored) {
    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
    ASSERT_EQ(test::run_program({"/usr/bin/xdotool", "key", "ctrl+shift+s"}, home_.tmp()).exit_code, 0);
    ASSERT_TRUE(program.wait_for_output("✅ Overlay window created")) << program.out();
    // A drag selects 200 x 150 pixels; Enter confirms without a mode.
    ASSERT_TRUE(xdotool_until(program,
                              {"mousemove", "100", "100", "mousedown", "1", "mousemove", "200", "150", "mousemove", "300",
                               "250", "mouseup", "1", "key", "Return"},
                              "Screenshot saved: "))
        << program.out();
    const std::string out = program.out();
    // The selection brought up the toolbars beside it.
    expect_in_order(out, {"Hotkey: Screen capture (Ctrl+Shift+S)", "✅ Toolbars created", "Screen captured: 200x150",
                          "Screenshot saved: "});
    // Only .png files are counted, so the number stays right if something else lies in the folder.
    // The wait for "Screenshot saved: " comes first, because the folder may not exist before that.
    std::vector<fs::path> pictures;
    for (const auto& entry : fs::directory_iterator(home_.path() / "Pictures" / "MoxuNotes")) {
        if (entry.path().extension() == ".png") pictures.push_back(entry.path());
    }
    EXPECT_EQ(pictures.size(), 1u) << "the capture is a file in the Pictures folder";
    EXPECT_EQ(scalar(test::open_product_database(home_), "SELECT COUNT(*) FROM captures"), 1);
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.out() << program.backtraces();
}


// While the capture overlay holds the main thread its loop still turns the main context: the
// tray's menu answers the panel, and a click on it waits in the command queue until the overlay
// has closed.
TEST_F(ProgramX11Test, TrayAnswersWhileTheCaptureOverlayIsOpenAndItsClickWaits) {
    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(within(5s, [&] { return watcher.running(); }));
    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
    ASSERT_TRUE(within(5s, [&] { return !watcher.registrations().empty(); })) << program.out();
    const std::string item = watcher.registrations().front();
    test::Panel panel(bus_.address());

    ASSERT_EQ(test::run_program({"/usr/bin/xdotool", "key", "ctrl+shift+s"}, home_.tmp()).exit_code, 0);
    ASSERT_TRUE(program.wait_for_output("✅ Overlay window created")) << program.out();
    // The layout is asked of the program over the bus. It can answer only if its main context is
    // still being served while the overlay is up.
    const test::MenuNode menu = panel.layout(item);
    const test::MenuNode* about = menu.find("About");
    ASSERT_NE(about, nullptr) << "the menu answered while the overlay was open";
    EXPECT_EQ(panel.click(item, about->id), "");
    // Two different lines mark the two stages: "Menu item clicked" when the click arrives,
    // "PROCESSING MENU ACTION" when the command is carried out. The first must come while the
    // overlay is open, the second must not.
    EXPECT_TRUE(program.wait_for_output("Menu item clicked", 5s)) << program.out();
    EXPECT_FALSE(program.wait_for_output("PROCESSING MENU ACTION: About", 500ms)) << "carried out only afterwards";

    // Closing the overlay frees the main thread, and the queued About command then runs without
    // another click.
    ASSERT_TRUE(press_until(program, "Escape", "Failed to capture screen: Selection cancelled")) << program.out();
    EXPECT_TRUE(program.wait_for_output("PROCESSING MENU ACTION: About")) << program.out();
    EXPECT_TRUE(window_shown("About", home_.tmp())) << program.out();
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.out() << program.backtraces();
}

// Log-out sends SIGTERM whatever is open: the capture overlay ends as cancelled and the exit
// question as "no", and the program shuts down as usual.
TEST_F(ProgramX11Test, SigtermEndsTheCaptureOverlayOrTheExitQuestionAndShutsDown) {
    {
        // The first case has its own block, so this program is gone before the second one starts
        // on the same port.
        test::RunningProgram program({kProgram.string()}, home_.path());
        ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
        ASSERT_EQ(test::run_program({"/usr/bin/xdotool", "key", "ctrl+shift+s"}, home_.tmp()).exit_code, 0);
        ASSERT_TRUE(program.wait_for_output("✅ Overlay window created")) << program.out();
        // No key is sent to the overlay: the signal alone has to end its loop and let the normal
        // shutdown follow. A loop that ignored it would run into the 10 s limit and give no exit
        // code.
        EXPECT_EQ(program.stop(SIGTERM, 10s), 0) << program.out() << program.backtraces();
        expect_in_order(program.out(), {"✅ Overlay window created", "Failed to capture screen: Selection cancelled",
                                        "Shutdown signal received", "Cleaning up...", "Goodbye!"});
        // A cancelled overlay must not count as a finished selection.
        EXPECT_EQ(program.out().find("Screen captured:"), std::string::npos);
    }

    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(within(5s, [&] { return watcher.running(); }));
    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
    ASSERT_TRUE(within(5s, [&] { return !watcher.registrations().empty(); })) << program.out();
    const std::string item = watcher.registrations().front();
    test::Panel panel(bus_.address());
    const test::MenuNode menu = panel.layout(item);
    const test::MenuNode* exit = menu.find("Exit");
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(panel.click(item, exit->id), "");
    // The request is logged before the question is answered, so this line alone does not mean that
    // the program is ending.
    ASSERT_TRUE(program.wait_for_output("Quit requested from menu")) << program.out();
    ASSERT_TRUE(window_shown("Exit Application", home_.tmp())) << "the question is asked\n" << program.out();
    EXPECT_EQ(program.stop(SIGTERM, 10s), 0) << program.out() << program.backtraces();
    expect_in_order(program.out(), {"Quit requested from menu", "Shutdown signal received", "Cleaning up...",
                                    "Goodbye!"});
}

TEST_F(ProgramX11Test, ConnectHotkeyOpensTheQrFileInTheDefaultViewerAndSaysWhenItCannot) {
    // A stand-in default image viewer that records what it is asked to open.
    const fs::path record = home_.path() / "viewer.txt";
    const fs::path script = home_.path() / "viewer.sh";
    // Writes to a .tmp file and renames it, so the record appears complete or not at all, and
    // waiting for its existence is enough. printf repeats its format for each argument, so a
    // second argument would show up as an extra line.
    test::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                 record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    // The desktop entry and mimeapps.list together make the script the default for image/png in
    // this home only. Both must exist before the program looks for a viewer.
    test::write_file(home_.data_home() / "applications" / "moxu-test-viewer.desktop",
                     "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + script.string() +
                         " %f\nMimeType=image/png;\n");
    test::write_file(home_.config_home() / "mimeapps.list", "[Default Applications]\nimage/png=moxu-test-viewer.desktop\n");
    test::NotificationServer notifications(bus_.address());

    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
    const fs::path qr = test::product_folder(home_) / "qr_code.png";
    ASSERT_TRUE(fs::exists(qr));
    // A repeated press is harmless here: the viewer would write the same path again.
    ASSERT_TRUE(press_until(program, "ctrl+alt+c", "Opening QR code...")) << program.out();
    ASSERT_TRUE(within(10s, [&] { return fs::exists(record); })) << program.out();
    EXPECT_EQ(test::read_file(record), qr.string() + "\n") << "the file the loop wrote, not one in the working folder";
    EXPECT_EQ(program.out().find("Failed to open QR code"), std::string::npos) << program.out();

    // Gone from under the program: the user is told, not only the log.
    fs::remove(qr);
    // Waits for the failure line and not for "Opening QR code...", which is already in the log
    // from the first press.
    ASSERT_TRUE(press_until(program, "ctrl+alt+c", "⚠️ Failed to open QR code: Failed to open qr_code.png"))
        << program.out();
    ASSERT_TRUE(notifications.wait_for_calls(1)) << program.out();
    // The newest call is taken, since repeated presses may have caused more than one.
    const auto call = notifications.calls().back();
    EXPECT_EQ(call.summary, "Connect with QR Code");
    EXPECT_EQ(call.body, "The pairing QR code could not be opened: " + qr.string() + ": No such file");
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.out() << program.backtraces();
}

TEST_F(ProgramX11Test, TheStoredBlocklistHoldsFromTheFirstCopyAfterAStart) {
    // Stored before the program starts, as a JSON list of process names, so the blocklist must
    // take effect from the settings alone, without a visit to the settings window.
    test::install_into(home_, port_, {{"preferred_ip", "127.0.0.1"}, {"clipboard_blocklist", R"(["xclip"])"}});
    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
    EXPECT_NE(program.out().find("Clipboard blocklist updated: 1 entries"), std::string::npos) << program.out();

    const fs::path text = home_.path() / "secret.txt";
    test::write_file(text, "a password from the password manager");
    // The spawn below opens its output files in this folder, which therefore has to exist.
    fs::create_directories(home_.tmp());
    // With -quiet, xclip stays in the foreground instead of forking, so the selection belongs to a
    // live process named xclip that the program can look up. Run in the background here, it is
    // killed when the test ends.
    test::RunningProgram xclip({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", text.string()}, home_.tmp());
    ASSERT_TRUE(program.wait_for_output("Clipboard blocked from process 'xclip'")) << program.out();
    // The block is logged first, so the copy has been seen and dropped by the time the history is
    // counted.
    EXPECT_EQ(scalar(test::open_product_database(home_), "SELECT COUNT(*) FROM clipboard_history"), 0);
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.out() << program.backtraces();
}

TEST_F(ProgramX11Test, GoodbyeEndsTheProcessWhateverTheNetworkStillHasInFlight) {
    // The English data download, the update check and the last usage upload all go to a server
    // that never answers.
    SilentServer silent;
    // The child gets a copy of the environment when it is spawned, so both addresses must be set
    // before that.
    home_.env().set("MOXU_TESSDATA_BASE_URL", silent.https_url() + "/");
    home_.env().set("MOXU_MAKER_SERVER_URL", silent.https_url());
    const fs::path tessdata = test::product_folder(home_) / "tessdata";
    // Removing the English data is what makes the program start the download.
    fs::remove(tessdata / "eng.traineddata");
    test::write_file(tessdata / "osd.traineddata", "");  // keeps the language window from opening

    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out();
    ASSERT_TRUE(program.wait_for_output("Downloading from: " + silent.https_url())) << program.out();
    // Two accepted connections mean that two requests are stuck at the server when the signal
    // comes, which is the situation under test.
    ASSERT_TRUE(within(10s, [&] { return silent.accepted() >= 2; })) << "the download and the update check wait";

    ::kill(program.pid(), SIGTERM);
    // The signal is sent directly and not through stop(), to separate two moments: the log must
    // reach "Goodbye!", and from there the process has only 2 s to disappear. Work still waiting
    // on the network would hold it beyond that.
    ASSERT_TRUE(program.wait_for_output("Goodbye!", 20s)) << program.out() << program.backtraces();
    const std::optional<int> code = program.wait_exit(2s);
    ASSERT_TRUE(code) << "still running 2 s after Goodbye!\n" << program.out() << program.backtraces();
    EXPECT_EQ(*code, 0);
    // An interrupted download must leave no .part file in the data folder.
    for (const auto& entry : fs::directory_iterator(tessdata))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

TEST_F(ProgramX11Test, AWizardWindowDestroyedFromOutsideCountsAsClosed) {
    // Without the marker the licence counts as not accepted, so the installed program opens its
    // wizard again.
    fs::remove(test::product_folder(home_) / "eula_accepted");
    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Wizard: displayed")) << program.out();
    std::string id;
    ASSERT_TRUE(within(10s, [&] {
        id = command_output({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "Moxu Notes — Setup"}, home_.tmp());
        return !id.empty();
    }));
    // Another client destroys the window itself; no window manager asks the program first.
    ASSERT_TRUE(test::destroy_foreign_window(std::stoul(id.substr(0, id.find('\n')))));

    // Before the licence is accepted, closing the wizard ends the program.
    ASSERT_EQ(program.wait_exit(10s), 0) << program.out() << program.err() << program.backtraces();
    expect_in_order(program.out(), {"Wizard: its window was destroyed from outside — taken as closed",
                                    "Wizard: closed before the licence agreement was accepted — exiting"});
    // GTK says a few words of its own when the window goes; nothing keeps touching dead widgets.
    size_t criticals = 0;
    // Moves one character on after every hit, so each occurrence in the error output is counted
    // once.
    for (size_t at = program.err().find("CRITICAL"); at != std::string::npos;
         at = program.err().find("CRITICAL", at + 1))
        ++criticals;
    // A handful of messages is tolerated. Code that kept using the destroyed widgets, for example
    // from a timer, would soon pass 10.
    EXPECT_LT(criticals, 10u) << program.err();
}

TEST_F(ProgramX11Test, ALockedKeyringThatStaysLockedStopsTheStartOnScreenAndInTheLog) {
    // A keyring on the program's bus keeps the wrapping key, then is locked; nothing here can
    // show its unlock prompt.
    const fs::path runtime_dir = home_.path() / "run";
    // A private runtime folder, open to its owner only, keeps the keyring daemon's sockets inside
    // this test's home.
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all);
    home_.env().set("XDG_RUNTIME_DIR", runtime_dir.string());
    test::KeyringDaemon keyring(home_.path());
    ASSERT_TRUE(keyring.started());
    ASSERT_TRUE(test::KeyringDaemon::wait_for_service());
    // SetUp already installed once, before the keyring was there. That product folder is removed
    // and built again so that the new wrapping key goes into the keyring; the missing key file
    // below confirms it.
    fs::remove_all(test::product_folder(home_));
    test::install_into(home_, port_, {{"preferred_ip", "127.0.0.1"}});
    ASSERT_FALSE(fs::exists(test::product_folder(home_) / platform::kWrappingKeyFileName)) << "the key is in the keyring";
    // Copied before the lock and compared at the end. A start that wrote a new key file here would
    // cut the user off from the existing database, even after the keyring is unlocked.
    const std::string key_file = test::read_file(test::product_folder(home_) / ".dbkey");
    ASSERT_TRUE(test::KeyringDaemon::lock_login());
    test::NotificationServer notifications(bus_.address());

    // This run ends by itself, so the blocking call is enough; the log and the notification are
    // read after the exit.
    auto run = test::run_program({kProgram.string()}, home_.path());
    EXPECT_EQ(run.exit_code, 1) << run.out;
    const std::string cause =
        std::string(platform::kKeyringLocked) + " and was not unlocked: the unlock prompt was dismissed or could not be shown";
    const std::string report = test::read_file(test::product_folder(home_) / "startup-error.log");
    EXPECT_NE(report.find("DPAPI key file: its protection key is in a locked keyring"), std::string::npos) << report;
    EXPECT_NE(report.find(cause), std::string::npos) << report;
    // A locked keyring must not be reported as a key belonging to another user or machine, since
    // unlocking is all it needs.
    EXPECT_EQ(report.find("wrong user/machine"), std::string::npos) << report;
    ASSERT_TRUE(notifications.wait_for_calls(1)) << run.out;
    EXPECT_EQ(notifications.calls()[0].summary, "Moxu Notes Tray");
    EXPECT_NE(notifications.calls()[0].body.find(cause), std::string::npos) << notifications.calls()[0].body;
    EXPECT_EQ(test::read_file(test::product_folder(home_) / ".dbkey"), key_file) << "the key file stays untouched";
}

}  // namespace
}  // namespace moxu
