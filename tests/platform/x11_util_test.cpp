// The shared X11 helpers against a real X server.

#include <gtest/gtest.h>

#include "platform/linux/x11_util.h"
#include "platform/system_clipboard_x11_test_helpers.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <thread>

namespace moxu::x11 {
namespace {

using namespace std::chrono_literals;

XDisplay open_or_fail() {
    auto display = XDisplay::open();
    EXPECT_TRUE(display) << (display ? "" : display.error().render());
    return display ? std::move(display).value() : XDisplay();
}

TEST(X11Util, TrapCatchesTheErrorOfItsOwnConnectionOnly) {
    XDisplay first = open_or_fail();
    XDisplay second = open_or_fail();
    ASSERT_TRUE(first && second);
    const KeyCode f7 = XKeysymToKeycode(first, XK_F7);
    {
        ErrorTrap trap(first);
        XGrabKey(first, f7, ControlMask | Mod1Mask, first.root(), True, GrabModeAsync, GrabModeAsync);
        EXPECT_EQ(trap.sync(), 0);
    }
    {
        ErrorTrap outer(second);
        {
            ErrorTrap inner(second);
            XGrabKey(second, f7, ControlMask | Mod1Mask, second.root(), True, GrabModeAsync, GrabModeAsync);
            EXPECT_EQ(inner.sync(), BadAccess);
            EXPECT_EQ(error_text(second, inner.error_code()).rfind("BadAccess", 0), 0u);
        }
        // The inner trap took it; the outer one saw nothing.
        EXPECT_EQ(outer.sync(), 0);
    }
    // An error with no trap is logged, not fatal.
    XGrabKey(second, f7, ControlMask | Mod1Mask, second.root(), True, GrabModeAsync, GrabModeAsync);
    XSync(second, False);
    XUngrabKey(first, f7, ControlMask | Mod1Mask, first.root());
    XSync(first, False);
}

TEST(X11Util, TrapsOnConnectionsOfSeveralThreadsStayApart) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            XDisplay d = open_or_fail();
            for (int i = 0; i < 50; ++i) {
                ErrorTrap trap(d);
                // BadWindow on odd rounds only.
                XMapWindow(d, i % 2 ? Window(0x7ffffff0) : d.root());
                if ((trap.sync() != 0) != (i % 2 == 1)) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(X11Util, WaitReportsWakeTimeoutAndEvents) {
    XDisplay d = open_or_fail();
    WakeFd wake;
    ASSERT_TRUE(wake.valid());
    EXPECT_EQ(wait(d, &wake, 50ms), WaitResult::timeout);
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        wake.notify();
    });
    EXPECT_EQ(wait(d, &wake, 5s), WaitResult::woken);
    waker.join();
    wake.drain();
    EXPECT_EQ(wait(d, &wake, 20ms), WaitResult::timeout);

    Window w = XCreateSimpleWindow(d, d.root(), 0, 0, 5, 5, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("x"), 1);
    EXPECT_EQ(wait(d, &wake, 5s), WaitResult::x_events);
    XEvent e;
    XNextEvent(d, &e);
    EXPECT_EQ(e.type, PropertyNotify);
    XDestroyWindow(d, w);
}

TEST(X11Util, FindsTheProcessBehindAWindow) {
    XDisplay d = open_or_fail();
    // With _NET_WM_PID.
    Window w = XCreateSimpleWindow(d, d.root(), 0, 0, 5, 5, 0, 0, 0);
    const unsigned long pid = unsigned(getpid());
    XChangeProperty(d, w, intern_atom(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    const int self = int(getpid());
    const std::string self_name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(window_pids(d, w), (std::vector<int>{self, self}));
    EXPECT_EQ(window_process_name(d, w), self_name);
    // A _NET_WM_PID whose process is gone: the server's record still names us.
    const unsigned long gone = unsigned(INT32_MAX - 1);
    XChangeProperty(d, w, intern_atom(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&gone), 1);
    EXPECT_EQ(window_process_name(d, w), self_name);
    XDestroyWindow(d, w);
    // Without it: the server knows which local client made the window.
    Window bare = XCreateSimpleWindow(d, d.root(), 0, 0, 5, 5, 0, 0, 0);
    XSync(d, False);
    EXPECT_EQ(window_pids(d, bare), std::vector<int>{self});
    XDestroyWindow(d, bare);
    // A window that does not exist.
    EXPECT_TRUE(window_pids(d, Window(0x7ffffff0)).empty());
    EXPECT_TRUE(window_pids(d, 0).empty());
    EXPECT_EQ(window_process_name(d, 0), std::nullopt);

    EXPECT_EQ(process_name(int(getpid())), std::filesystem::read_symlink("/proc/self/exe").filename().string());
    EXPECT_EQ(process_name(0), std::nullopt);
    EXPECT_EQ(process_name(-5), std::nullopt);
}

TEST(X11Util, ReadsThirtyTwoBitPropertiesOfTheRightTypeOnly) {
    XDisplay d = open_or_fail();
    Window w = XCreateSimpleWindow(d, d.root(), 0, 0, 5, 5, 0, 0, 0);
    const Atom prop = intern_atom(d, "MOXU_TEST_PROPERTY");
    const long values[3] = {7, 8, 0x7fffffff};
    XChangeProperty(d, w, prop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(values), 3);
    auto read = read_property32(d, w, prop, XA_CARDINAL);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<unsigned long>{7, 8, 0x7fffffff}));
    EXPECT_EQ(read_property32(d, w, prop, XA_WINDOW), std::nullopt);
    EXPECT_EQ(read_property32(d, w, intern_atom(d, "MOXU_TEST_MISSING"), XA_CARDINAL), std::nullopt);
    EXPECT_EQ(atom_name(d, prop), "MOXU_TEST_PROPERTY");
    XDestroyWindow(d, w);
}

}  // namespace
}  // namespace moxu::x11
