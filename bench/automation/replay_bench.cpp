// Replay throughput over a folder of screen-sized pictures, against the file work alone: each
// image decoded, encoded and written as a new PNG, which every replay has to do anyway.

#include <benchmark/benchmark.h>

#include <memory>

#include "automation/automation_fixtures.h"
#include "automation/automation_images.h"
#include "automation/replay.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "image/image_io.h"
#include "ratio_reporter.h"
#include "support/fakes/fake_system_clipboard.h"
#include "support/temp_home.h"

namespace moxu {
namespace {

namespace fs = std::filesystem;

// A folder of `count` 1920x1080 pages of text and the drawing overlay a recording left.
struct Folder {
    explicit Folder(size_t count) {
        const RgbaImage page = test::render_text_image("Invoice 2026 total 1234.56 EUR", 1920, 1080, 48);
        for (size_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "page_%03zu.png", i);
            test::save_png(page, dir / name);
        }
        RgbaImage overlay(1600, 900);
        for (uint32_t x = 100; x < 1500; ++x) overlay.pixel(x, 450)[0] = 255, overlay.pixel(x, 450)[3] = 200;
        test::save_png(overlay, dir / "automation_1_overlay.png");
    }
    test::TempDir dir;
};

std::vector<AutomationAction> steps(bool ocr) {
    std::vector<AutomationAction> s = {
        AutomationAction::capture_area({0, 400, 1600, 300}),
        AutomationAction::apply_perspective({10, 5, 1590, 0, 1600, 300, 0, 295}),
        AutomationAction::apply_drawings(),  // path filled in below
    };
    if (ocr) {
        s.push_back(AutomationAction::of(AutomationActionKind::OcrAndCopy));
        s.push_back(AutomationAction::of(AutomationActionKind::SaveOcrToText));
    }
    s.push_back(AutomationAction::of(AutomationActionKind::SaveToFolder));
    return s;
}

void quiet_environment() {
    automation_service::set_environment(
        {std::make_shared<test::FakeSystemClipboard>(), nullptr, test::kDebianTessdata});
}

void run_replay(benchmark::State& state, bool ocr) {
    quiet_environment();
    const size_t count = size_t(state.range(0));
    Folder folder(count);
    auto s = steps(ocr);
    s[2].overlay = (folder.dir / "automation_1_overlay.png").string();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder.dir.path() / "output");
        state.ResumeTiming();
        auto summary = automation_service::play(folder.dir.path(), s, {});
        if (summary.processed != count) state.SkipWithError("images failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * count));
}

void BM_ReplayCropPerspectiveDrawings(benchmark::State& state) { run_replay(state, false); }
void BM_ReplayWithOcr(benchmark::State& state) { run_replay(state, true); }

// The anchor: the same images decoded, encoded and written into a fresh output folder.
void BM_DecodeEncodeWrite(benchmark::State& state) {
    quiet_environment();
    const size_t count = size_t(state.range(0));
    Folder folder(count);
    const fs::path out = folder.dir.path() / "output";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        for (size_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "page_%03zu", i);
            auto img = image_io::load(folder.dir / (std::string(name) + ".png"));
            auto png = image_io::encode_png(img.value());
            benchmark::DoNotOptimize(write_new_file(out, name, ".png", png.value()));
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * count));
}

BENCHMARK(BM_ReplayCropPerspectiveDrawings)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeEncodeWrite)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// OCR is by far the slowest step; ten images show its rate without holding a loaded machine.
BENCHMARK(BM_ReplayWithOcr)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeEncodeWrite)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace moxu

int main(int argc, char** argv) {
    return moxu::bench::run_with_ratios(argc, argv,
                                        {{"BM_ReplayCropPerspectiveDrawings/100", "BM_DecodeEncodeWrite/100"},
                                         {"BM_ReplayWithOcr/10", "BM_DecodeEncodeWrite/10"}});
}
