// OCR through our controller against the `tesseract` command on the same picture, language and
// page segmentation; and the image core's heavy operations on screen-sized pictures.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <clocale>
#include <fstream>
#include <optional>

#include "ocr/ocr_controller.h"
#include "core/heap_trim.h"
#include "core/runtime.h"
#include "image/image_io.h"
#include "image/image_resample.h"
#include "ocr/ocr_test_support.h"
#include "support/temp_home.h"

// Times recognition of one rendered text screen two ways inside each iteration, first through the
// controller in this process, then through a spawned command that reads the same pixels from a
// PNG. Because an iteration spans both, their separate times and ratio come out as counters. The
// remaining benchmarks time a thumbnail, two Lanczos resizes and a PNG encode on their own. Input
// pictures are rendered once, on first use, and shared by reference, so benchmarks must not change
// them.
extern char** environ;

namespace moxu {
namespace {

const char* const kText =
    "Moxu Notes Tray reads the text out of captures and image files with the Tesseract engine. "
    "It watches the clipboard and keeps a history of it, with pinned and protected entries, smart "
    "actions on recognised content, automatic clearing, and plain or encrypted backups. It pairs "
    "with the phone app on the local network through a QR code and then exchanges clipboard text "
    "with it over a TCP connection. Automation runs recorded editing steps and scripts in a small "
    "language of its own, applied to folders of images, with OCR of each image. Around these it "
    "has a settings window, a first-run setup wizard with the licence agreement and an About window.";

// The function-local static is rendered by the first caller and lives until the program ends, so
// references and pointers to it stay valid. Call it before a timed loop to keep the rendering out
// of the figures.
const RgbaImage& screen_text() {
    static const RgbaImage img = test::render_text(kText, 1920, 1080, 30);
    return img;
}

const RgbaImage& big_picture() {
    static const RgbaImage img = [] {
        RgbaImage p = test::render_text(std::string(kText) + " " + kText, 3840, 2160, 60);
        // Overwrites the third channel of every third pixel, so the resamplers meet fine variation
        // as well as flat background and glyphs. At x = 258, y = 1 the value is 258 ^ 1 = 259, cut
        // to 3 by the mask.
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t x = 0; x < p.width; x += 3) p.pixel(x, y)[2] = uint8_t((x ^ y) & 0xFF);
        return p;
    }();
    return img;
}

// The controller is held by the coroutine through its shared_ptr, but the picture is only pointed
// to and must outlive the run. The result has two layers, and the caller has to check both.
asio::awaitable<std::optional<Result<OcrResult>>> recognized(std::shared_ptr<OcrController> c, const RgbaImage* img) {
    co_return co_await c->perform_ocr(*img, OcrSource::capture);
}

// Gives wall time in milliseconds, or -1 when the command can't be spawned, is killed by a signal
// or exits with a non-zero status. The time includes process start, reading the PNG and exit.
double run_command(const std::string& png) {
    // The page segmentation mode here and config.psm below must stay equal, or the two sides do
    // different work. The array needs its closing null pointer.
    const char* argv[] = {"tesseract", png.c_str(), "stdout", "-l", "eng", "--psm", "3", "--tessdata-dir",
                          test::kDebianTessdata, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams go to /dev/null, so the recognised text neither mixes with the benchmark
    // table nor costs terminal time.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "tesseract", &actions, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    // The exit status has a meaning only after a normal exit, hence the order of the two tests.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Alternates the two in one run so both see the same machine state; the ratio is the bar.
void BM_OcrControllerVsTesseractCommand(benchmark::State& state) {
    std::setlocale(LC_NUMERIC, "C");
    keep_heap_returnable();  // as the program runs
    test::TempDir dir;
    const std::string png = (dir / "screen.png").string();
    {
        // Encodes the very picture the controller gets. The stream is a temporary, so the file is
        // flushed and closed at the end of the statement, before any command opens it.
        auto bytes = image_io::encode_png(screen_text());
        std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    }
    OcrConfig config;
    config.tessdata_path = test::kDebianTessdata;
    config.psm = 3;
    // Created once ahead of the loop, so creation is not part of the controller's time, while the
    // command starts afresh in every iteration.
    auto controller = OcrController::create(config);
    Runtime rt(2, 2);
    double ours = 0, theirs = 0;
    size_t chars = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = rt.block_on(recognized(controller, &screen_text()));
        ours += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The first test catches an empty optional, the second a failed result inside it; swapping
        // them would dereference an empty optional.
        if (!result || !*result) {
            state.SkipWithError("controller run failed");
            return;
        }
        chars = (**result).text.size();
        const double cmd = run_command(png);
        if (cmd < 0) {
            state.SkipWithError("tesseract command failed");
            return;
        }
        theirs += cmd;
    }
    // Sums over 1000 ms for the controller and 1250 ms for the command in 5 iterations give 200,
    // 250 and a ratio of 0.8; below 1 the controller is faster.
    const double n = double(state.iterations());
    state.counters["controller_ms"] = ours / n;
    state.counters["command_ms"] = theirs / n;
    state.counters["ratio"] = ours / theirs;
    state.counters["chars"] = double(chars);
}
// Real time is used because the command's work happens in another process, whose CPU time is not
// charged to this one.
BENCHMARK(BM_OcrControllerVsTesseractCommand)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Thumbnail3840x2160(benchmark::State& state) {
    const auto& img = big_picture();
    for (auto _ : state) benchmark::DoNotOptimize(image_resample::thumbnail(img));
}
BENCHMARK(BM_Thumbnail3840x2160)->Unit(benchmark::kMillisecond);

void BM_Lanczos3Resize3840x2160To1920x1080(benchmark::State& state) {
    const auto& img = big_picture();
    for (auto _ : state)
        benchmark::DoNotOptimize(image_resample::resize(img, 1920, 1080, image_resample::Filter::lanczos3));
}
BENCHMARK(BM_Lanczos3Resize3840x2160To1920x1080)->Unit(benchmark::kMillisecond);

// Both sides grow by half, 3840 to 5760 and 2160 to 3240, so the result has 2.25 times the pixels
// of the source.
void BM_Lanczos3Upscale3840x2160By1_5(benchmark::State& state) {
    const auto& img = big_picture();
    for (auto _ : state)
        benchmark::DoNotOptimize(image_resample::resize(img, 5760, 3240, image_resample::Filter::lanczos3));
}
BENCHMARK(BM_Lanczos3Upscale3840x2160By1_5)->Unit(benchmark::kMillisecond);

void BM_PngEncodeScreenshot1920x1080(benchmark::State& state) {
    const auto& img = screen_text();
    size_t bytes = 0;
    for (auto _ : state) {
        // The encoded buffer is local to the iteration, so allocating and freeing it count towards
        // the time.
        auto png = image_io::encode_png(img);
        bytes = png->size();
        benchmark::DoNotOptimize(png);
    }
    state.counters["png_bytes"] = double(bytes);
}
BENCHMARK(BM_PngEncodeScreenshot1920x1080)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moxu

BENCHMARK_MAIN();
