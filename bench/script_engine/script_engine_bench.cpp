// Our script language against Debian's Lua 5.4 on the same program, timed in one run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "automation/script_engine/runner.h"

extern char** environ;

namespace {

using namespace moxu::script_engine;

const std::string kProgramDir = MOXU_BENCH_PROGRAM_DIR;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The totals the program leaves, "total count", for checking both interpreters agree.
std::string run_ours(const std::string& script, const BuiltinTable& builtins) {
    ScriptVariables vars;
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
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string arg0 = "lua5.4";
    std::string arg1 = file;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "lua5.4", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void BM_OurLanguage(benchmark::State& state) {
    const std::string script = read_all(kProgramDir + "/nested_loops.rhai");
    const BuiltinTable builtins = make_builtin_table(RunContext{});
    std::string result;
    for (auto _ : state) {
        result = run_ours(script, builtins);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(result);
}
BENCHMARK(BM_OurLanguage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lua54(benchmark::State& state) {
    const std::string file = kProgramDir + "/nested_loops.lua";
    std::string result;
    for (auto _ : state) {
        result = run_lua(file);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(result);
}
BENCHMARK(BM_Lua54)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of starting the interpreter, which the program's time above includes.
void BM_Lua54Startup(benchmark::State& state) {
    const std::string file = kProgramDir + "/empty.lua";
    for (auto _ : state) benchmark::DoNotOptimize(run_lua(file));
}
BENCHMARK(BM_Lua54Startup)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
            labels[r.benchmark_name()] = r.report_label;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, std::string> labels;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto& t = reporter.times;
    // With --benchmark_repetitions the medians are compared.
    const std::string suffix = t.count("BM_OurLanguage/real_time_median") ? "_median" : "";
    const std::string ours = "BM_OurLanguage/real_time" + suffix, lua = "BM_Lua54/real_time" + suffix,
                      start = "BM_Lua54Startup/real_time" + suffix;
    if (t.count(ours) && t.count(lua)) {
        if (reporter.labels[ours] != reporter.labels[lua])
            std::printf("results differ: ours \"%s\", lua \"%s\"\n", reporter.labels[ours].c_str(), reporter.labels[lua].c_str());
        std::printf("ratio ours / lua5.4: %.2f\n", t[ours] / t[lua]);
        if (t.count(start) && t[lua] > t[start])
            std::printf("ratio ours / lua5.4 without its start-up: %.2f\n", t[ours] / (t[lua] - t[start]));
    }
    return 0;
}
