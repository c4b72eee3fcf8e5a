// The clipboard monitor on a real X server: how long a copy made by another program (`xclip -i`)
// takes to become a stored history row and a Changed event, and what an idle monitor costs.
// Run with DISPLAY set and xclip installed; the database lives in a temporary folder.
//
// Anchors, measured in the same run: for the latency, the time xclip itself needs to take the
// clipboard; for the idle cost, the same process over the same window with the monitor stopped.
// Also printed: the CPU of the plain clipboard reads a monitor without the change counter would
// add over that window (one every 500 ms).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clipboard_cache.h"
#include "clipboard/clipboard_controller.h"
#include "core/runtime.h"
#include "database/clipboard_repo.h"
#include "database/database_service.h"
#include "platform/system_clipboard.h"
#include "support/broadcast_wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::filesystem::path g_folder;

pid_t start_xclip(const std::string& text) {
    int in[2];
    if (pipe(in) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-i", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    if (write(in[1], text.data(), text.size()) != ssize_t(text.size())) {
        close(in[1]);
        return pid;
    }
    close(in[1]);
    return pid;
}

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The real clipboard, counting reads, so the benchmark can show the idle monitor reads nothing.
class CountingClipboard final : public moxu::SystemClipboard {
public:
    explicit CountingClipboard(std::unique_ptr<moxu::SystemClipboard> real) : real_(std::move(real)) {}
    moxu::Result<std::optional<std::string>> read_text(std::chrono::milliseconds t) override {
        ++reads;
        return real_->read_text(t);
    }
    moxu::Result<std::optional<moxu::ClipboardImage>> read_image(std::chrono::milliseconds t) override {
        ++reads;
        return real_->read_image(t);
    }
    moxu::Result<void> write_text(std::string text, std::chrono::milliseconds t) override {
        return real_->write_text(std::move(text), t);
    }
    moxu::Result<void> write_image(const moxu::RgbaImage& image, std::chrono::milliseconds t) override {
        return real_->write_image(image, t);
    }
    moxu::Result<void> clear(std::chrono::milliseconds t) override { return real_->clear(t); }
    uint64_t change_count() const override { return real_->change_count(); }
    std::optional<std::string> owner_process_name(std::chrono::milliseconds t) override {
        return real_->owner_process_name(t);
    }
    std::atomic<uint64_t> reads{0};

private:
    std::unique_ptr<moxu::SystemClipboard> real_;
};

struct Setup {
    moxu::Runtime rt{2, 2};
    std::shared_ptr<CountingClipboard> clipboard;
    std::shared_ptr<moxu::database::ClipboardRepository> repo;
    std::shared_ptr<moxu::ClipboardController> controller;
    std::string error;

    Setup() {
        auto cb = moxu::open_system_clipboard();
        if (!cb) {
            error = cb.error().render();
            return;
        }
        clipboard = std::make_shared<CountingClipboard>(std::move(*cb));
        moxu::database::DatabaseOptions options;
        options.data_folder = g_folder / "moxu-notes-tray";
        auto db = moxu::database::DatabaseService::open_with(options);
        if (!db) {
            error = db.error().render();
            return;
        }
        repo = std::make_shared<moxu::database::ClipboardRepository>(db->connection());
        controller = moxu::ClipboardController::create(clipboard, 30);
        controller->set_repository(repo);
        controller->set_cache(std::make_shared<moxu::ClipboardCache>(30));
    }
    ~Setup() {
        if (controller) controller->stop_monitoring();
    }
};

// Median of 50 copies, each from a fresh `xclip -i` to the Changed event with its row stored.
void BM_CopyToStoredRowAndEvent(benchmark::State& state) {
    Setup s;
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    auto rx = s.controller->subscribe();
    s.controller->start_monitoring();
    std::vector<double> latency_ms, takeover_ms;
    int n = 0;
    // Copies land at random points of the 500 ms poll, as a user's do; without this each copy
    // would start right after the cycle that took the one before and wait a whole period.
    uint32_t seed = 12345;
    for (auto _ : state) {
        seed = seed * 1664525u + 1013904223u;
        std::this_thread::sleep_for(std::chrono::milliseconds((seed >> 8) % 500));
        const std::string text = "benchmark copy number " + std::to_string(n++);
        const uint64_t before = s.clipboard->change_count();
        const auto t0 = Clock::now();
        const pid_t xclip = start_xclip(text);
        while (s.clipboard->change_count() == before && Clock::now() - t0 < 5s) std::this_thread::sleep_for(100us);
        const auto owned = Clock::now();
        auto event = moxu::test::next_broadcast(s.rt, rx, 5s);
        const auto t1 = Clock::now();
        auto rows = s.repo->list_recent_unpinned(5);
        stop_child(xclip);
        if (!event) return state.SkipWithError(("no Changed event for copy " + std::to_string(n)).c_str());
        if (event->text != text) return state.SkipWithError("the event carried another text");
        if (!rows || std::none_of(rows->begin(), rows->end(), [&](const auto& r) { return r.second.text_content == text; }))
            return state.SkipWithError("the row was not stored");
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        state.SetIterationTime(ms / 1000);
        latency_ms.push_back(ms);
        takeover_ms.push_back(std::chrono::duration<double, std::milli>(owned - t0).count());
    }
    const double med = median(latency_ms), anchor = median(takeover_ms);
    state.counters["median_ms"] = med;
    state.counters["max_ms"] = *std::max_element(latency_ms.begin(), latency_ms.end());
    state.counters["min_ms"] = *std::min_element(latency_ms.begin(), latency_ms.end());
    state.counters["xclip_takeover_median_ms"] = anchor;
    state.counters["ratio_to_takeover"] = anchor > 0 ? med / anchor : 0;
    std::printf("copy -> stored row + Changed: median %.1f ms over %zu copies (xclip takeover %.1f ms, ratio %.1fx)\n",
                med, latency_ms.size(), anchor, anchor > 0 ? med / anchor : 0.0);
}
BENCHMARK(BM_CopyToStoredRowAndEvent)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU of an idle monitor (the clipboard owned by another program and unchanged) over a window of
// MOXU_BENCH_IDLE_SECONDS (default 60) seconds.
void BM_IdleMonitorCpu(benchmark::State& state) {
    const char* env = std::getenv("MOXU_BENCH_IDLE_SECONDS");
    const int seconds = env ? std::max(1, std::atoi(env)) : 60;
    Setup s;
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const pid_t xclip = start_xclip("idle clipboard text");
    auto rx = s.controller->subscribe();
    s.controller->start_monitoring();
    if (!moxu::test::next_broadcast(s.rt, rx, 5s)) {
        stop_child(xclip);
        return state.SkipWithError("the monitor never took the text");
    }
    double idle_cpu = 0, baseline_cpu = 0, reads_cpu = 0;
    uint64_t idle_reads = 0;
    for (auto _ : state) {
        const uint64_t reads0 = s.clipboard->reads.load();
        const double c0 = process_cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        idle_cpu = process_cpu_seconds() - c0;
        idle_reads = s.clipboard->reads.load() - reads0;

        s.controller->stop_monitoring();
        std::this_thread::sleep_for(1s);  // the loop ends at its next tick
        const double b0 = process_cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        baseline_cpu = process_cpu_seconds() - b0;

        const int reads = seconds * 2;
        const double r0 = process_cpu_seconds();
        for (int i = 0; i < reads; ++i) benchmark::DoNotOptimize(s.clipboard->read_text(moxu::SystemClipboard::kDefaultTimeout));
        reads_cpu = process_cpu_seconds() - r0;
    }
    stop_child(xclip);
    const double percent = idle_cpu / seconds * 100;
    const double monitor_only = std::max(0.0, idle_cpu - baseline_cpu);
    state.counters["window_s"] = seconds;
    state.counters["idle_clipboard_reads"] = double(idle_reads);
    state.counters["idle_cpu_ms"] = idle_cpu * 1000;
    state.counters["idle_cpu_percent"] = percent;
    state.counters["baseline_cpu_ms"] = baseline_cpu * 1000;
    state.counters["ratio_to_baseline"] = baseline_cpu > 0 ? idle_cpu / baseline_cpu : 0;
    state.counters["polling_reads_cpu_ms"] = reads_cpu * 1000;
    std::printf("idle monitor: %.1f ms CPU over %d s (%.4f %% of one core); without monitor %.1f ms (ratio %.2f); "
                "monitor's own share %.1f ms = %.1f us per 500 ms cycle; %d plain reads would add %.1f ms\n",
                idle_cpu * 1000, seconds, percent, baseline_cpu * 1000,
                baseline_cpu > 0 ? idle_cpu / baseline_cpu : 0.0, monitor_only * 1000,
                monitor_only * 1e6 / (seconds * 2), seconds * 2, reads_cpu * 1000);
}
BENCHMARK(BM_IdleMonitorCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The key file protector falls back to its own file: no Secret Service needed here.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    char tmpl[] = "/tmp/moxu-clipboard-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_folder = tmpl;
    setenv("XDG_DATA_HOME", tmpl, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
    return 0;
}
