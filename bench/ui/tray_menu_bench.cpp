// One menu rebuild with 40 clipboard rows (each analysed for smart actions) and 10 captures with
// thumbnails: cold (every thumbnail decoded, scaled, encoded) and with the thumbnail cache warm.
// The anchor is decoding the ten stored thumbnails alone, the least a cold build must do.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "image/image_io.h"
#include "localization/localization_manager.h"
#include "ui/tray_menu.h"

namespace {

using namespace moxu;

std::map<std::string, double> g_ns_per_build;

ui::TrayMenuData make_data() {
    ui::TrayMenuData data;
    const char* samples[] = {"https://example.org/some/page?x=1", "someone@example.org", "{\"b\":1,\"a\":[1,2,3]}",
                             "#3498db", "+1 (555) 010-9999", "just a line of ordinary clipboard text that is long",
                             "short", "www.example.com"};
    for (int i = 0; i < 40; ++i) {
        const std::string text = std::string(samples[i % 8]);
        data.clipboard_entries.push_back({text, i % 3 == 0 ? "Android" : "Windows", text});
    }
    for (int i = 0; i < 10; ++i) {
        // A stored capture thumbnail: 150 x 84 with some texture so PNG has work to do.
        RgbaImage thumb(150, 84);
        for (size_t p = 0; p < thumb.pixels.size(); ++p) thumb.pixels[p] = static_cast<uint8_t>((p * 7 + i * 13) % 251);
        for (size_t p = 3; p < thumb.pixels.size(); p += 4) thumb.pixels[p] = 255;
        data.capture_entries.push_back({"capture-" + std::to_string(i), std::nullopt,
                                        *image_io::encode_png(thumb), 1'700'000'000 - i * 60, 900'000, 1920, 1080});
    }
    return data;
}

const ui::TrayMenuData& data() {
    static const ui::TrayMenuData d = make_data();
    return d;
}

const LocalizationManager& localization() {
    static const auto l = *LocalizationManager::create(Language::English);
    return *l;
}

template <typename Body>
void timed(benchmark::State& state, const char* name, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    g_ns_per_build[name] = ns / static_cast<double>(state.iterations());
}

void BM_DecodeTenThumbnails(benchmark::State& state) {
    timed(state, "anchor", [] {
        for (const auto& c : data().capture_entries) benchmark::DoNotOptimize(image_io::decode(*c.thumbnail));
    });
}
BENCHMARK(BM_DecodeTenThumbnails)->Unit(benchmark::kMillisecond);

void BM_MenuRebuildCold(benchmark::State& state) {
    const ui::TrayMenuDataLoader loader = [] { return Result<ui::TrayMenuData>(data()); };
    std::vector<ui::SmartActionEntry> actions;
    timed(state, "cold", [&] {
        ui::ThumbnailCache cache;
        benchmark::DoNotOptimize(ui::build_tray_menu(&loader, localization(), cache, actions, 1'700'000'100));
    });
}
BENCHMARK(BM_MenuRebuildCold)->Unit(benchmark::kMillisecond);

void BM_MenuRebuildCached(benchmark::State& state) {
    const ui::TrayMenuDataLoader loader = [] { return Result<ui::TrayMenuData>(data()); };
    std::vector<ui::SmartActionEntry> actions;
    ui::ThumbnailCache cache;
    (void)ui::build_tray_menu(&loader, localization(), cache, actions, 1'700'000'100);
    timed(state, "cached", [&] {
        benchmark::DoNotOptimize(ui::build_tray_menu(&loader, localization(), cache, actions, 1'700'000'100));
    });
}
BENCHMARK(BM_MenuRebuildCached)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double anchor = g_ns_per_build["anchor"];
    if (anchor > 0) {
        std::printf("anchor (decode 10 stored thumbnails): %.3f ms\n", anchor / 1e6);
        for (const char* name : {"cold", "cached"}) {
            std::printf("rebuild %-6s: %.3f ms  = %.2fx the anchor\n", name, g_ns_per_build[name] / 1e6,
                        g_ns_per_build[name] / anchor);
        }
    }
    return 0;
}
