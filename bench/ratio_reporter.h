#pragma once

// Prints, after the usual table, how many times slower each of our benchmarks is than its
// anchor measured in the same run (above 1 = ours slower). Figures are per delivered item when
// the benchmark counts items, else per iteration. With --benchmark_repetitions the median of
// the repetitions is compared; --benchmark_enable_random_interleaving=true alternates rounds of
// ours and the anchor, which keeps a machine loaded by others from favouring either side.
//
// By default a run makes five interleaved repetitions; flags given on the command line win.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace moxu::bench {

struct RatioPair {
    std::string ours;    // benchmark name as printed, without "/real_time" and repetition suffixes
    std::string anchor;  // the same for the anchor
    double goal = 0;     // the ratio we aim at or below; 0 = none
    // A benchmark whose median is taken off the anchor's first (an interpreter's start-up).
    std::string anchor_minus;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            // Seconds per delivered item: the items counter is a rate once reported.
            double per = r.real_accumulated_time / static_cast<double>(r.iterations);
            if (auto it = r.counters.find("items_per_second"); it != r.counters.end() && it->second.value > 0)
                per = 1.0 / it->second.value;
            samples_[base_name(r.benchmark_name())].push_back(per);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n");
        for (const auto& p : pairs_) {
            if (!samples_.count(p.ours) || !samples_.count(p.anchor)) continue;
            double anchor = median(samples_[p.anchor]);
            std::string anchor_name = p.anchor;
            if (!p.anchor_minus.empty()) {
                if (!samples_.count(p.anchor_minus)) continue;
                anchor -= median(samples_[p.anchor_minus]);
                anchor_name += " - " + p.anchor_minus;
            }
            const double ratio = median(samples_[p.ours]) / anchor;
            std::printf("ratio %s / %s: %.2f", p.ours.c_str(), anchor_name.c_str(), ratio);
            if (p.goal > 0) std::printf(" (goal <= %.2f)", p.goal);
            std::printf("  [medians of %zu / %zu rounds]\n", samples_[p.ours].size(), samples_[p.anchor].size());
        }
        std::fflush(stdout);
    }

private:
    static std::string base_name(std::string name) {
        for (const char* suffix : {"/real_time", "/manual_time"}) {
            if (auto at = name.find(suffix); at != std::string::npos) name.erase(at, std::string(suffix).size());
        }
        if (auto at = name.find("/repeats:"); at != std::string::npos) name.erase(at);
        return name;
    }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    std::vector<RatioPair> pairs_;
    std::map<std::string, std::vector<double>> samples_;
};

// Runs the benchmarks with alternating rounds unless the command line says otherwise.
inline int run_with_ratios(int argc, char** argv, std::vector<RatioPair> pairs) {
    std::vector<char*> args(argv, argv + argc);
    auto given = [&](const char* flag) {
        return std::any_of(args.begin(), args.end(), [&](char* a) { return std::string(a).starts_with(flag); });
    };
    std::string repetitions = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
    if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
    if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace moxu::bench
