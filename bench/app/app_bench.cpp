// The whole program under an X server (run with DISPLAY set, e.g. on Xvfb); the benchmark gives
// it a session bus of its own with nothing to activate, ended by its pid at the end: time from
// process start to the app event loop's first turn at the first start after set-up (cold: a
// database holding only the wizard's mark) and at a later one (warm), idle CPU over 60 s with the
// 100 ms tick, and resident memory after start-up. Anchor: the same executable started with an
// image argument, which ends right after its process entry.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/database_service.h"
#include "database/settings_repository.h"
#include "support/private_bus.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kProgram = MOXU_TRAY_EXECUTABLE;
constexpr const char* kReady = "Application ready";

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private home for the program: HOME and the XDG folders point into it.
struct Home {
    Home() {
        char templ[] = "/tmp/moxu-app-bench-XXXXXX";
        path = ::mkdtemp(templ);
        ::setenv("HOME", path.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (path / ".local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (path / ".config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (path / ".cache").c_str(), 1);
        fs::create_directories(path / ".local/share/moxu-notes-tray/tessdata");
        std::ofstream(path / ".local/share/moxu-notes-tray/eula_accepted") << "accepted=true\n";
        std::ofstream(path / ".local/share/moxu-notes-tray/tessdata/eng.traineddata");
        // Set up as after the first-run wizard: without the mark the program opens the wizard
        // and never reaches its loop. The database then holds that one setting and nothing else.
        auto db = moxu::database::DatabaseService::open_with({.data_folder = path / ".local/share/moxu-notes-tray"});
        if (db) (void)moxu::database::SettingsRepository(db->connection()).set("wizard_completed", "true");
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

struct Program {
    explicit Program(std::vector<std::string> args, const fs::path& out) : out_file(out) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() { end(SIGKILL); }
    bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(30)) const {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (slurp(out_file).find(kReady) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    void end(int signal) {
        if (pid <= 0) return;
        ::kill(pid, signal);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    // utime + stime in clock ticks.
    long cpu_ticks() const {
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }
    long rss_kib() const {
        std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }
    fs::path out_file;
    pid_t pid = -1;
};

double g_anchor_ms = 0, g_cold_ms = 0, g_warm_ms = 0, g_cpu_percent = 0, g_rss_mib = 0;

void BM_AnchorProcessEntryOnly(benchmark::State& state) {
    Home home;
    fs::create_directories(home.path / "x.png");  // an image argument: the process ends at once
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        Program p({kProgram.string(), (home.path / "x.png").string()}, home.path / "out");
        int status = 0;
        waitpid(p.pid, &status, 0);
        p.pid = -1;
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(s);
        total += s;
    }
    g_anchor_ms = total * 1000 / double(state.iterations());
}

void start_to_first_turn(benchmark::State& state, bool warm, double& result_ms) {
    double total = 0;
    for (auto _ : state) {
        Home home;
        if (warm) {
            Program first({kProgram.string()}, home.path / "out");
            if (!first.wait_ready()) state.SkipWithError("program did not become ready");
            first.end(SIGTERM);
        }
        const auto start = Clock::now();
        Program p({kProgram.string()}, home.path / "out");
        if (!p.wait_ready()) {
            state.SkipWithError("program did not become ready");
            break;
        }
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(s);
        total += s;
        p.end(SIGTERM);
    }
    result_ms = total * 1000 / double(state.iterations());
}

void BM_StartToFirstTurnColdDatabase(benchmark::State& state) { start_to_first_turn(state, false, g_cold_ms); }
void BM_StartToFirstTurnWarmDatabase(benchmark::State& state) { start_to_first_turn(state, true, g_warm_ms); }

void BM_IdleCpuAndMemory(benchmark::State& state) {
    for (auto _ : state) {
        Home home;
        Program p({kProgram.string()}, home.path / "out");
        if (!p.wait_ready()) {
            state.SkipWithError("program did not become ready");
            break;
        }
        // Let the start-up's own background work settle first.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        g_rss_mib = double(p.rss_kib()) / 1024.0;
        const long before = p.cpu_ticks();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
        const long used = p.cpu_ticks() - before;
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        g_cpu_percent = 100.0 * double(used) / double(::sysconf(_SC_CLK_TCK)) / wall;
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = g_cpu_percent;
        state.counters["rss_mib"] = g_rss_mib;
        p.end(SIGTERM);
    }
}

BENCHMARK(BM_AnchorProcessEntryOnly)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstTurnColdDatabase)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstTurnWarmDatabase)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpuAndMemory)->Arg(60)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("MOXU_TESSDATA_BASE_URL", "http://127.0.0.1:9/", 1);
    ::setenv("MOXU_MAKER_SERVER_URL", "", 1);
    {
        const moxu::test::PrivateBus bus;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    if (g_anchor_ms > 0) {
        std::printf("start to first turn, cold database: %.1f ms = %.1fx the process-entry anchor (%.1f ms)\n", g_cold_ms,
                    g_cold_ms / g_anchor_ms, g_anchor_ms);
        std::printf("start to first turn, warm database: %.1f ms = %.1fx the anchor\n", g_warm_ms, g_warm_ms / g_anchor_ms);
    }
    std::printf("idle CPU: %.3f %% of one core (goal < 0.5 %%); RSS after start-up: %.1f MiB (goal < 80 MB)\n",
                g_cpu_percent, g_rss_mib);
    return 0;
}
