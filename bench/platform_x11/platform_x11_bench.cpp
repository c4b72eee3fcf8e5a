// Screen grabs against the bare MIT-SHM call, and clipboard round trips to another program
// (write here, `xclip -o` reads it). Run with DISPLAY set to a 1920x1080 server.

#include <benchmark/benchmark.h>

#include <chrono>

#include <thread>

#include "platform/screen.h"
#include "platform/system_clipboard.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ratio_reporter.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<moxu::Screen> g_screen;
std::unique_ptr<moxu::SystemClipboard> g_clipboard;

void BM_ScreenGrabFullHd(benchmark::State& state) {
    if (!g_screen) g_screen = std::move(moxu::open_screen()).value();
    const moxu::ScreenRect rect{0, 0, 1920, 1080};
    for (auto _ : state) {
        auto image = g_screen->grab(rect);
        if (!image) {
            state.SkipWithError(image.error().render().c_str());
            return;
        }
        benchmark::DoNotOptimize(image->pixels.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 1920 * 1080 * 4);
}
BENCHMARK(BM_ScreenGrabFullHd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the server's copy into a segment that already exists, no conversion. With `copy`,
// the anchor a grab is judged by: the same, then one copy out of the segment into fresh memory
// the caller keeps (not zero-filled), as a grab that hands out its picture must do at least.
void bare_xshm_get_image(benchmark::State& state, bool copy) {
    // A busy server may refuse a new client for a moment ("Resource temporarily unavailable").
    Display* d = nullptr;
    for (int attempt = 0; attempt < 50 && !d; ++attempt) {
        d = XOpenDisplay(nullptr);
        if (!d) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!d) {
        state.SkipWithError("cannot open the display");
        return;
    }
    const int screen = DefaultScreen(d);
    XShmSegmentInfo info{};
    XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, nullptr,
                                    &info, 1920, 1080);
    info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * 1080, IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    XShmAttach(d, &info);
    XSync(d, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    const size_t bytes = size_t(image->bytes_per_line) * 1080;
    for (auto _ : state) {
        XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
        if (copy) {
            std::unique_ptr<char[]> out(new char[bytes]);
            std::memcpy(out.get(), image->data, bytes);
            benchmark::DoNotOptimize(out.get());
        }
        benchmark::DoNotOptimize(image->data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 1920 * 1080 * 4);
    XShmDetach(d, &info);
    XSync(d, False);
    shmdt(info.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
    XCloseDisplay(d);
}
void BM_BareXShmGetImageFullHd(benchmark::State& state) { bare_xshm_get_image(state, false); }
void BM_XShmGetImageAndCopyFullHd(benchmark::State& state) { bare_xshm_get_image(state, true); }
BENCHMARK(BM_XShmGetImageAndCopyFullHd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareXShmGetImageFullHd)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t xclip_read_size(const char* target) {
    const std::string command = std::string("xclip -selection clipboard -o -t ") + target + " 2>/dev/null";
    FILE* f = popen(command.c_str(), "r");
    if (!f) return 0;
    static char buffer[1 << 16];
    size_t total = 0, n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) total += n;
    pclose(f);
    return total;
}

void BM_ClipboardTextToXclip1KiB(benchmark::State& state) {
    if (!g_clipboard) g_clipboard = std::move(moxu::open_system_clipboard()).value();
    const std::string text(1024, 'k');
    for (auto _ : state) {
        if (!g_clipboard->write_text(text)) return state.SkipWithError("write failed");
        if (xclip_read_size("UTF8_STRING") != text.size()) return state.SkipWithError("xclip read a different size");
    }
}
BENCHMARK(BM_ClipboardTextToXclip1KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10 MiB of RGBA pixels (2048x1280). Argument 0: noise that does not compress, the worst case
// for the PNG xclip reads; 1: screen-like content (flat panels, thin lines, a few gradients).
void BM_ClipboardImageToXclip10MiB(benchmark::State& state) {
    if (!g_clipboard) g_clipboard = std::move(moxu::open_system_clipboard()).value();
    moxu::RgbaImage image(2048, 1280);
    uint32_t seed = 99;
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) {
            uint8_t* p = image.pixel(x, y);
            if (state.range(0) == 0) {
                for (int c = 0; c < 3; ++c) {
                    seed = seed * 1664525u + 1013904223u;
                    p[c] = uint8_t(seed >> 24);
                }
            } else {
                const bool line = (y % 24) == 0 || (x % 320) == 0;
                const bool text = (y % 24) > 6 && (y % 24) < 16 && ((x * 7 + y * 3) % 11) < 3 && (x % 320) < 200;
                p[0] = line ? 180 : text ? 20 : uint8_t(240 - (x / 320) * 8);
                p[1] = line ? 180 : text ? 20 : uint8_t(240 - (y / 160) * 6);
                p[2] = line ? 190 : text ? 30 : 245;
            }
            p[3] = 255;
        }
    size_t png_size = 0;
    for (auto _ : state) {
        if (!g_clipboard->write_image(image, 30s)) return state.SkipWithError("write failed");
        png_size = xclip_read_size("image/png");
        if (png_size == 0) return state.SkipWithError("xclip read nothing");
    }
    state.counters["png_bytes"] = double(png_size);
}
BENCHMARK(BM_ClipboardImageToXclip10MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    moxu::bench::run_with_ratios(argc, argv,
                                 {{"BM_ScreenGrabFullHd", "BM_XShmGetImageAndCopyFullHd", 1.1},
                                  {"BM_ScreenGrabFullHd", "BM_BareXShmGetImageFullHd", 0}});
    g_clipboard.reset();
    g_screen.reset();
    return 0;
}
