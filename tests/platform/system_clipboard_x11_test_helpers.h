#pragma once

// Helpers of the clipboard and screen tests: other programs started and ended by their pid,
// command output, and counts of this process's threads and descriptors.

#include <X11/Xlib.h>
#include <dirent.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"
#include "support/command_output.h"

namespace moxu::testx11 {

using TempFolder = test::TempDir;
using test::write_file;

// A program running beside the test, its standard input fed once, ended by its pid.
class Child {
public:
    static Child start(std::vector<std::string> argv, const std::string& input) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return Child(-1);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        close(in[1]);
        return Child(pid);
    }

    Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child& operator=(Child&&) = delete;
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

struct Output {
    int exit_code = -1;
    std::string data;
};

// Standard output of a shell command (fixed texts written by the tests only).
inline Output capture(const std::string& command) {
    auto result = moxu::test::run_command(command + " 2>/dev/null");
    Output out;
    out.data = std::move(result.output);
    out.exit_code = result.exit_code;
    return out;
}

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline size_t count_entries(const char* folder) {
    size_t n = 0;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
inline size_t thread_count() { return count_entries("/proc/self/task"); }
// Every X connection is a socket descriptor, so a leaked connection shows here.
inline size_t open_fd_count() { return count_entries("/proc/self/fd"); }

// An X server of the test's own, ended by its pid. Display numbers are picked at random from a
// high range and the server is used only once a connection to it succeeds, so a server of
// someone else's on the same number is never mistaken for ours.
class PrivateXServer {
public:
    PrivateXServer() {
        std::srand(unsigned(getpid()) ^ unsigned(time(nullptr)));
        for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
            const std::string display = ":" + std::to_string(300 + std::rand() % 600);
            if (start(display) && connectable(display)) display_ = display;
            else stop();
        }
    }
    ~PrivateXServer() { stop(); }
    const std::string& display() const { return display_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    // True once the server reports, through -displayfd, that it listens.
    bool start(const std::string& display) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 2);
            // -noreset: the connection test below would otherwise make it reset as the last client leaves.
            execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
                   "640x480x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string got;
        char c;
        pollfd pfd{fds[0], POLLIN, 0};
        while (got.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
            const ssize_t n = read(fds[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.push_back(c);
        }
        close(fds[0]);
        return !got.empty() && ":" + got.substr(0, got.find('\n')) == display;
    }

    static bool connectable(const std::string& display) {
        for (int i = 0; i < 50; ++i) {
            if (Display* d = XOpenDisplay(display.c_str())) {
                XCloseDisplay(d);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace moxu::testx11
