#pragma once

// Helpers of the X11 input tests: a second client with a window of its own (the "other
// program"), xdotool, waiting with a deadline, and counts of what a service could leave behind.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace moxu::test {

inline int xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); }

// Asks `done` until it is true or `timeout` passes; for effects of other processes that send no
// event we could wait on.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

inline size_t open_fd_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Another program on the display: its own connection, optionally a focused window that records
// the keys it receives.
class OtherClient {
public:
    OtherClient() : display_(XOpenDisplay(nullptr)) {}
    ~OtherClient() {
        if (window_ != None) XDestroyWindow(display_, window_);
        if (display_) XCloseDisplay(display_);
    }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    Display* display() const { return display_; }
    Window window() const { return window_; }

    Window open_window(int x = 10, int y = 10, int w = 200, int h = 100) {
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(display_, window_);
        XEvent ev;
        do XWindowEvent(display_, window_, StructureNotifyMask, &ev);
        while (ev.type != MapNotify);
        return window_;
    }

    void focus() {
        XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
    }

    // Key presses the window received (keysym of the first level, modifier state).
    struct Key {
        KeySym keysym;
        unsigned state;
    };
    std::vector<Key> drain_key_presses() {
        std::vector<Key> keys;
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent ev;
            XNextEvent(display_, &ev);
            if (ev.type == KeyPress) keys.push_back({XLookupKeysym(&ev.xkey, 0), ev.xkey.state});
        }
        return keys;
    }

    // Waits until the window got a press of `keysym`; every press before it lands in `before`.
    std::optional<Key> wait_for_key_press(KeySym keysym, std::vector<Key>* before = nullptr,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(display_) > 0) {
                XEvent ev;
                XNextEvent(display_, &ev);
                if (ev.type != KeyPress) continue;
                const KeySym got = XLookupKeysym(&ev.xkey, 0);
                if (got == keysym) return Key{got, ev.xkey.state};
                if (before) before->push_back({got, ev.xkey.state});
            }
            pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
            poll(&pfd, 1, 20);
        }
        return std::nullopt;
    }

    size_t root_children() {
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
        if (children) XFree(children);
        return count;
    }

private:
    Display* display_;
    Window window_ = None;
};

// An X server of the test's own, for taking the display away from under a service. Ended by
// its pid.
class PrivateXServer {
public:
    PrivateXServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd_text = std::to_string(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                              nullptr};
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), ::environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        // Xvfb writes its display number once it accepts clients; end of file means it failed.
        std::string number;
        char ch;
        while (pid_ > 0 && read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~PrivateXServer() { stop(); }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool running() const { return pid_ > 0 && !display_.empty(); }
    const std::string& display() const { return display_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace moxu::test
