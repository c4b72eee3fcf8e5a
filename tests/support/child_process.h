#pragma once

// Ending a helper process the test started itself (a daemon, xclip, an X server).

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace moxu::test {

// Sends SIGTERM to `pid` and waits for it to end, so that no zombie is left; nothing when `pid`
// names no process (0 or below). `pid` is -1 afterwards.
inline void end_child(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace moxu::test
