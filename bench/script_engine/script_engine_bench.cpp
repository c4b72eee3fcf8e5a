// Our script language against Debian's Lua 5.4 on the same program, timed in one run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>
#include <sstream>
#include <string>

#include "automation/script_engine/runner.h"
#include "ratio_reporter.h"

// Runs each test program through the in-process script engine and through a spawned Lua
// interpreter, and shows what each computed as the benchmark's label. The main function registers
// both variants per program and pairs them by name, and the ratio reporter prints the comparison
// after the run. An empty Lua program is timed as well, so that interpreter start-up can be taken
// off the Lua side.
extern char** environ;

namespace {

using namespace moxu::script_engine;

const std::string kProgramDir = MOXU_BENCH_PROGRAM_DIR;

// A file that can't be opened gives an empty string, not an error.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The totals the program leaves, "total count", for checking both interpreters agree.
std::string run_ours(const std::string& script, const BuiltinTable& builtins) {
    // Variables start empty on every call, so totals can't carry over from one iteration to the
    // next.
    ScriptVariables vars;
    // Tokenizing and parsing are repeated on each call and therefore timed, just as Lua compiles
    // its source on each run.
    ScriptParser parser(tokenize(script));
    auto program = parse_program(parser);
    execute(program, vars, builtins);
    return vars.get("total").to_display_string() + " " + vars.get("count").to_display_string();
}

// Runs lua5.4 on a file, without a shell, and gives what it printed.
std::string run_lua(const std::string& file) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the pipe's write end, and the unused read end is
    // closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string arg0 = "lua5.4";
    std::string arg1 = file;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "lua5.4", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading; while it stays open, read would never
    // report end of file.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit. It
    // also reaps the process, so none pile up over the iterations.
    if (rc == 0) waitpid(pid, nullptr, 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void BM_OurLanguage(benchmark::State& state, const std::string& program) {
    const std::string script = read_all(kProgramDir + "/" + program + ".rhai");
    // Built once and shared by all iterations, so its cost stays out of the timing.
    const BuiltinTable builtins = make_builtin_table(RunContext{});
    std::string result;
    for (auto _ : state) {
        result = run_ours(script, builtins);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(result);
}

void BM_Lua54(benchmark::State& state, const std::string& program) {
    const std::string file = kProgramDir + "/" + program + ".lua";
    std::string result;
    for (auto _ : state) {
        result = run_lua(file);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(result);
}

// The cost of starting the interpreter, which lua's times include: each ratio is printed against
// lua's whole run and against its run without the start-up.
void BM_Lua54Startup(benchmark::State& state) {
    const std::string file = kProgramDir + "/empty.lua";
    for (auto _ : state) benchmark::DoNotOptimize(run_lua(file));
}
// Real time is needed here and for the Lua runs, as the child's CPU time is not counted in this
// process.
BENCHMARK(BM_Lua54Startup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<moxu::bench::RatioPair> pairs;
    for (const std::string program : {"nested_loops", "builtin_calls"}) {
        benchmark::RegisterBenchmark(("BM_OurLanguage/" + program).c_str(), BM_OurLanguage, program)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_Lua54/" + program).c_str(), BM_Lua54, program)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        // With medians of 13 ms for ours, 12 ms for Lua and 2 ms for start-up, this pair gives 13
        // / 12 = 1.08 and the next 13 / (12 - 2) = 1.30.
        pairs.push_back({"BM_OurLanguage/" + program, "BM_Lua54/" + program, 1.3, ""});
        pairs.push_back({"BM_OurLanguage/" + program, "BM_Lua54/" + program, 1.3, "BM_Lua54Startup"});
    }
    return moxu::bench::run_with_ratios(argc, argv, std::move(pairs));
}
