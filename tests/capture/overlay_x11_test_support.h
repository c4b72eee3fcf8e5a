#pragma once

// What the overlay's tests against the real X server share: a driver that plays the user's part
// with xdotool while the overlay's loop runs on the test's thread, a recognisable picture on the
// screen, and a grab of what the screen shows.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/rgba_image.h"
#include "platform/screen.h"
#include "platform/x11_input_test_support.h"
#include "support/command_output.h"

namespace moxu::capture::x11_test {

using moxu::test::command_output;

inline bool wait_for_window(const std::string& name) {
    return std::system(("timeout 10 xdotool search --sync --onlyvisible --name '^" + name + "$' >/dev/null 2>&1").c_str()) ==
           0;
}

// Runs `script` once the overlay window is on the screen, then presses Escape until the overlay
// has closed, so that a lost event cannot leave the test waiting. Every wait is bounded. The
// pointer goes back where it was: without a window manager the keyboard focus follows it, and
// later tests on the same display expect it unmoved.
class Driver {
public:
    explicit Driver(std::function<void()> script)
        : script_(std::move(script)), pointer_(command_output("xdotool getmouselocation --shell 2>/dev/null")) {
        thread_ = std::thread([this] {
            if (wait_for_window("Area Selection")) script_();
            for (int i = 0; i < 40 && !done_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                if (!done_) {
                    ++escapes_;
                    moxu::test::xdotool("key Escape");
                }
            }
        });
    }
    // Plays xdotool's `actions`.
    explicit Driver(const char* actions) : Driver([a = std::string(actions)] { moxu::test::xdotool(a); }) {}
    ~Driver() { finish(); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Call once the entry point returned; true when the script alone ended the overlay.
    bool finish() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
            const auto read = [&](const std::string& key) {
                const auto at = pointer_.find(key + "=");
                return at == std::string::npos ? -1 : std::atoi(pointer_.c_str() + at + key.size() + 1);
            };
            if (read("X") >= 0 && read("Y") >= 0)
                moxu::test::xdotool("mousemove " + std::to_string(read("X")) + " " + std::to_string(read("Y")));
        }
        return escapes_ == 0;
    }

private:
    std::function<void()> script_;
    std::string pointer_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<int> escapes_{0};
};

// A 600×400 window at (50, 50) of six coloured bands, 100 pixels wide each; with `stripes`, white
// lines 3 pixels high every 37 rows across them.
class Picture {
public:
    explicit Picture(bool stripes = false) {
        Display* d = client_.display();
        const Window w = client_.open_window(50, 50, 600, 400);
        GC gc = XCreateGC(d, w, 0, nullptr);
        const unsigned long colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff};
        for (int i = 0; i < 6; ++i) {
            XSetForeground(d, gc, colours[i]);
            XFillRectangle(d, w, gc, i * 100, 0, 100, 400);
        }
        if (stripes) {
            XSetForeground(d, gc, 0xffffff);
            for (int y = 0; y < 400; y += 37) XFillRectangle(d, w, gc, 0, y, 600, 3);
        }
        XFreeGC(d, gc);
        XSync(d, False);
    }

private:
    moxu::test::OtherClient client_;
};

inline RgbaImage grab(ScreenRect rect) {
    auto screen = open_screen();
    EXPECT_TRUE(screen);
    auto image = (*screen)->grab(rect);
    EXPECT_TRUE(image);
    return image ? std::move(*image) : RgbaImage{};
}

}  // namespace moxu::capture::x11_test
