#pragma once

// Runs a shell command the test wrote itself (fixed texts and temp paths only) and hands back
// what it printed on standard output and how it ended.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace moxu::test {

struct CommandResult {
    std::string output;
    int exit_code = -1;  // -1: it could not start, or a signal ended it
};

inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Only what it printed.
inline std::string command_output(const std::string& command) { return run_command(command).output; }

}  // namespace moxu::test
