// Resident memory of the whole program, started on a private Xvfb with a private session bus and
// a stand-in tray panel: after start-up; right after every window was opened and closed once
// (history, captures, connection, About, script editor, OCR languages, settings) and one capture
// was read with OCR; and 60 s after that last window (the OCR's progress popup) closed. The
// anchor of each ratio is the goal, 80 MiB resident (above 1 = over the goal). The table's time
// column holds MiB (one "ms" = one MiB); each step's figure is printed as it comes. Each
// repetition is one round with a fresh home; three by default.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/installed_home.h"
#include "app/program_runner.h"
#include "ocr/ocr_test_support.h"
#include "ratio_reporter.h"
#include "support/child_process.h"
#include "support/private_bus.h"
#include "support/wait.h"
#include "ui/tray_panel.h"

// Last: Xlib's macros (Status, Bool, None) would rewrite names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/x11_client.h"

extern char** environ;

namespace moxu {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kProgram = MOXU_TRAY_EXECUTABLE;
using test::within;
constexpr double kGoalMb = 80;  // MiB
constexpr auto kAfterClose = 60s;
constexpr const char* kText =
    "Moxu Notes Tray reads the text out of captures and image files with the Tesseract engine. It keeps an "
    "encrypted history of the clipboard and pairs with the phone app on the local network.";

// A private X server: Xvfb picks a free display and names it on a pipe; ended by its pid.
class PrivateXvfb {
public:
    PrivateXvfb() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // clears close-on-exec on 3
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (pid_ > 0 && !number.empty()) env_.set("DISPLAY", ":" + number);
        display_ = number;
    }
    ~PrivateXvfb() { test::end_child(pid_); }
    bool ok() const { return pid_ > 0 && !display_.empty(); }

private:
    pid_t pid_ = -1;
    std::string display_;
    test::ScopedEnv env_;
};

// Another program's window showing text for the capture to read (its background, so the server
// repaints it), and the window-manager side of closing: WM_DELETE_WINDOW to a window found by
// its title.
class Desktop {
public:
    Desktop() : display_(XOpenDisplay(nullptr)) {
        // The program's windows come and go while they are looked at.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Desktop() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    void show_text(const RgbaImage& image, int x, int y) { text_.emplace(image, x, y); }

    // The mapped top-level windows whose title is `title`.
    std::vector<Window> shown(const std::string& title) {
        std::vector<Window> found;
        Window root_return = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &n)) return found;
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes attrs;
            if (!XGetWindowAttributes(display_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
            if (name_of(children[i]) == title) found.push_back(children[i]);
        }
        if (children) XFree(children);
        return found;
    }
    bool is_shown(const std::string& title) { return !shown(title).empty(); }

    // As a window manager's close button: the window decides what closing means.
    bool close(const std::string& title) {
        const auto windows = shown(title);
        if (windows.empty()) return false;
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = windows.front();
        ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, windows.front(), False, NoEventMask, &ev);
        XSync(display_, False);
        return true;
    }

    std::optional<std::pair<int, int>> origin(const std::string& title) {
        const auto windows = shown(title);
        if (windows.empty()) return std::nullopt;
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, windows.front(), DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return std::make_pair(x, y);
    }

private:
    std::string name_of(Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        std::string name;
        const Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
        if (XGetWindowProperty(display_, w, net_name, 0, 1024, False, AnyPropertyType, &type, &format, &count, &left,
                               &data) == Success &&
            data) {
            name.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        if (name.empty()) {
            char* plain = nullptr;
            if (XFetchName(display_, w, &plain) && plain) {
                name = plain;
                XFree(plain);
            }
        }
        return name;
    }

    Display* display_;
    std::optional<test::ImageWindow> text_;
};

bool xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, "xdotool", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// VmRSS in MiB.
double resident_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// What the resident memory is made of: the heap and other private pages, mapped files (libraries,
// fonts, language data) and shared memory (X and GL buffers), in MiB.
std::string make_up(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    double anon = 0, file = 0, shmem = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("RssAnon:", 0) == 0) anon = std::stod(line.substr(8)) / 1024.0;
        if (line.rfind("RssFile:", 0) == 0) file = std::stod(line.substr(8)) / 1024.0;
        if (line.rfind("RssShmem:", 0) == 0) shmem = std::stod(line.substr(9)) / 1024.0;
    }
    char out[96];
    std::snprintf(out, sizeof out, "(private %.1f, files %.1f, shared %.1f)", anon, file, shmem);
    return out;
}

struct Figures {
    double at_start = 0, after_use = 0, after_wait = 0;
    std::vector<std::string> missing;  // steps that did not happen
};

// One round: a fresh home, the program, every window once, one OCR capture, the wait.
Figures one_round() {
    Figures f;
    PrivateXvfb x;
    if (!x.ok()) {
        f.missing.push_back("Xvfb");
        return f;
    }
    test::PrivateBus bus;
    test::TestWatcher watcher(bus.address());
    test::TempHome home;
    test::install_into(home, test::free_tcp_port(), {{"preferred_ip", "127.0.0.1"}});
    fs::copy_file(fs::path(test::kDebianTessdata) / "eng.traineddata",
                  test::product_folder(home) / "tessdata" / "eng.traineddata", fs::copy_options::overwrite_existing);
    Desktop desktop;
    if (!desktop.ok() || !within(5s, [&] { return watcher.running(); })) {
        f.missing.push_back("desktop");
        return f;
    }
    desktop.show_text(test::render_text(kText, 700, 200, 24), 40, 780);

    test::RunningProgram program({kProgram.string()}, home.path());
    if (!program.wait_for_output("Application ready") ||
        !within(10s, [&] { return !watcher.registrations().empty(); })) {
        f.missing.push_back("start-up");
        return f;
    }
    const std::string item = watcher.registrations().front();
    std::this_thread::sleep_for(3s);  // the start-up's own background work settles
    f.at_start = resident_mb(program.pid());
    std::printf("  %-34s %.1f MiB %s\n", "after start-up", f.at_start, make_up(program.pid()).c_str());

    test::Panel panel(bus.address());
    const auto log_has = [&](const std::string& line) { return program.out().find(line) != std::string::npos; };
    const auto note = [&](const std::string& what) {
        std::printf("  %-34s %.1f MiB\n", what.c_str(), resident_mb(program.pid()));
    };
    // Opens with `open` until `title` shows, then closes it as a window manager would.
    const auto open_and_close = [&](const std::string& name, const std::string& title, const std::function<void()>& open) {
        bool shown = false;
        for (int i = 0; i < 5 && !shown; ++i) {
            open();
            shown = within(3s, [&] { return desktop.is_shown(title); });
        }
        if (!shown) {
            f.missing.push_back(name);
            return;
        }
        std::this_thread::sleep_for(1s);
        note(name + " open");
        desktop.close(title);
        if (!within(5s, [&] { return !desktop.is_shown(title); })) f.missing.push_back(name + " close");
        std::this_thread::sleep_for(1500ms);  // what closing frees, and what the program gives back after
        note(name + " closed");
    };
    const auto tray_entry = [&](const std::string& label) {
        return [&, label] {
            const test::MenuNode menu = panel.layout(item);
            if (const test::MenuNode* entry = menu.find(label)) panel.click(item, entry->id);
        };
    };
    const auto keys = [](const std::string& combo) { return [combo] { xdotool({"key", combo}); }; };

    open_and_close("history", "Clipboard History", keys("ctrl+space"));
    std::this_thread::sleep_for(500ms);  // past the opening debounce
    open_and_close("captures", "Captures History", keys("ctrl+shift+space"));
    open_and_close("connection", "Connect New Device", tray_entry("Connect New Device"));
    open_and_close("about", "About", tray_entry("About"));
    open_and_close("script editor", "Automation Script Editor — Moxu Notes", tray_entry("✏  Automation Script Editor"));
    // The settings window last but one: the OCR language window opens from its OCR page (and
    // closes first).
    const std::string settings_title = "Settings - Moxu Notes Tray";
    const auto click_in_settings = [&](int dx, int dy) {
        if (const auto at = desktop.origin(settings_title))
            xdotool({"mousemove", std::to_string(at->first + dx), std::to_string(at->second + dy), "click", "1"});
    };
    const auto open_settings = [&] {
        if (!desktop.is_shown(settings_title)) tray_entry("Settings")();
    };
    open_and_close("OCR languages", "🔍 OCR Language Manager", [&] {
        open_settings();
        if (!within(3s, [&] { return desktop.is_shown(settings_title); })) return;
        std::this_thread::sleep_for(500ms);
        click_in_settings(66, 324);  // the OCR page in the side bar
        std::this_thread::sleep_for(500ms);
        click_in_settings(326, 393);  // "Manage Languages..."
    });
    open_and_close("settings", settings_title, open_settings);

    // One capture read with OCR: the overlay, a selection over the text, the toolbar's OCR button.
    bool overlay = false;
    for (int i = 0; i < 5 && !overlay; ++i) {
        xdotool({"key", "ctrl+shift+s"});
        overlay = within(3s, [&] { return log_has("✅ Overlay window created"); });
    }
    if (overlay && within(3s, [&] { return desktop.is_shown("Area Selection"); })) {
        xdotool({"mousemove", "50", "790", "mousedown", "1", "mousemove", "300", "900", "mousemove", "730", "970",
                 "mouseup", "1"});
        if (within(5s, [&] { return desktop.is_shown("ToolbarHorizontalToolbar"); })) {
            const auto at = desktop.origin("ToolbarHorizontalToolbar");
            xdotool({"mousemove", std::to_string(at->first + 159), std::to_string(at->second + 21), "click", "1"});
        }
        if (!within(60s, [&] { return log_has("✅ OCR completed"); })) f.missing.push_back("OCR");
    } else {
        f.missing.push_back("capture overlay");
    }
    // The OCR's progress popup was the last window.
    const auto closed = Clock::now();
    f.after_use = resident_mb(program.pid());
    std::printf("  %-34s %.1f MiB %s\n", "after use (OCR done)", f.after_use, make_up(program.pid()).c_str());
    for (auto at = 10s; at <= kAfterClose; at += 10s) {
        std::this_thread::sleep_until(closed + at);
        std::printf("  %-34s %.1f MiB %s\n", (std::to_string(at.count()) + " s after").c_str(), resident_mb(program.pid()),
                    make_up(program.pid()).c_str());
    }
    f.after_wait = resident_mb(program.pid());
    std::fflush(stdout);
    if (program.stop(SIGTERM) != 0) f.missing.push_back("clean exit");
    return f;
}

std::vector<Figures>& rounds() {
    static std::vector<Figures> all;
    return all;
}

// Each repetition of the first benchmark runs a round; the others report that round's figures.
void report(benchmark::State& state, double mb) {
    for (auto _ : state) state.SetIterationTime(mb / 1000.0);
    state.counters["MiB"] = mb;
}

void BM_ResidentAfterStart(benchmark::State& state) {
    Figures f = one_round();
    for (const auto& m : f.missing) std::printf("  missing: %s\n", m.c_str());
    if (!f.missing.empty()) state.SkipWithError("a step of the round did not happen");
    rounds().push_back(f);
    report(state, f.at_start);
}
// Repetition k of a later benchmark reports round k.
const Figures& round_for(size_t& next) {
    const size_t k = next < rounds().size() ? next++ : rounds().size() - 1;
    return rounds()[k];
}
void BM_ResidentAfterUse(benchmark::State& state) {
    static size_t next = 0;
    report(state, round_for(next).after_use);
}
void BM_Resident60sAfterLastClose(benchmark::State& state) {
    static size_t next = 0;
    report(state, round_for(next).after_wait);
}
void BM_Goal80MiB(benchmark::State& state) { report(state, kGoalMb); }

BENCHMARK(BM_ResidentAfterStart)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentAfterUse)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resident60sAfterLastClose)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Goal80MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moxu

int main(int argc, char** argv) {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each step's line as it comes
    std::vector<char*> args(argv, argv + argc);
    // The round's figures belong together: no interleaving, and the benchmarks run in order.
    std::string repetitions = "--benchmark_repetitions=3", order = "--benchmark_enable_random_interleaving=false";
    bool given = false;
    for (char* a : args) given = given || std::string(a).starts_with("--benchmark_repetitions");
    if (!given) args.push_back(repetitions.data());
    args.push_back(order.data());
    int count = int(args.size());
    args.push_back(nullptr);
    return moxu::bench::run_with_ratios(
        count, args.data(),
        {{"BM_ResidentAfterStart/iterations:1", "BM_Goal80MiB/iterations:1"},
         {"BM_ResidentAfterUse/iterations:1", "BM_Goal80MiB/iterations:1"},
         {"BM_Resident60sAfterLastClose/iterations:1", "BM_Goal80MiB/iterations:1", 1.0}});
}
