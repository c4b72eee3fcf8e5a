// The selection overlay: from the hotkey to a visible, grabbed overlay (against a bare screen
// grab); one repaint during a selection drag at 1080p and 2160p (against copying one frame);
// the undo history of ten full-screen pen strokes at 3840x2160 (against whole-layer snapshots).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "capture/drawing_tools.h"
#include "capture/overlay_input.h"
#include "capture/overlay_painter.h"
#include "capture/ui/area_selection_overlay.h"
#include "support/test_images.h"

namespace moxu::capture {
namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Hotkey to overlay: the screen grab, the window mapped with keyboard and pointer held, and its
// first paint sent. The anchor is a bare grab of the same screen.
void BM_HotkeyToOverlayVisibleAndGrabbed(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs DISPLAY (a 1920x1080 X server)");
        return;
    }
    auto screen = open_screen();
    if (!screen) {
        state.SkipWithError(screen.error().render().c_str());
        return;
    }
    double ours = 0, anchor = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        AreaSelectionOverlay overlay({screen->get(), nullptr});
        if (!overlay.grab_virtual_screen() || !overlay.create_window()) {
            state.SkipWithError("the overlay did not open");
            return;
        }
        ours += ms_since(start);
        state.PauseTiming();
        overlay.teardown();
        const auto grab_start = Clock::now();
        auto rect = (*screen)->virtual_screen();
        auto image = (*screen)->grab(*rect);
        benchmark::DoNotOptimize(image);
        anchor += ms_since(grab_start);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["overlay_ms"] = ours / n;
    state.counters["bare_grab_ms"] = anchor / n;
    state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_HotkeyToOverlayVisibleAndGrabbed)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

OverlayState drag_state(int32_t w, int32_t h) {
    OverlayState s;
    set_background(s, test::random_image(uint32_t(w), uint32_t(h), 7), {0, 0, w, h});
    create_drawing_layer(s);
    s.selection = {w / 4, h / 4, w * 3 / 4, h * 3 / 4};
    s.selection_done = true;
    s.tool = DrawingTool::Highlighter;
    on_mouse_press(s, w / 3, h / 3);
    on_mouse_move(s, w / 2, h / 2);
    on_mouse_release(s, w / 2, h / 2);
    s.tool = DrawingTool::Pen;
    on_mouse_press(s, w / 3, h / 2);
    on_mouse_move(s, w / 2, h / 3);
    on_mouse_release(s, w / 2, h / 3);
    return s;
}

// One repaint per mouse move while a move grip drags the selection. Arg 1 paints all of the
// window instead of what the move changed. The anchor copies one frame.
void BM_RepaintDuringSelectionDrag(benchmark::State& state) {
    const int32_t h = int32_t(state.range(0)), w = h * 16 / 9;
    const bool full = state.range(1) != 0;
    OverlayState s = drag_state(w, h);
    OverlayPainter painter;
    ImageSurface frame(w, h);
    painter.paint(s, frame);
    std::vector<uint32_t> copy(size_t(w) * h);
    const Rect grip = handle_rect(s, SelectionHandle::MoveTopLeft);
    on_mouse_press(s, grip.left + 4, grip.top + 4);
    double ours = 0, anchor = 0;
    int step = 0;
    for (auto _ : state) {
        const int32_t dx = (step++ % 40) < 20 ? 1 : -1;
        const auto start = Clock::now();
        const Rect before = painted_bounds(s);
        on_mouse_move(s, s.drag_start.x + (s.selection.left - s.drag_start_rect.left) + dx, grip.top + 4);
        if (full)
            painter.paint(s, frame);
        else
            painter.paint(s, frame, unite(before, painted_bounds(s)));
        ours += ms_since(start);
        const auto copy_start = Clock::now();
        std::memcpy(copy.data(), frame.pixels(), copy.size() * 4);
        benchmark::DoNotOptimize(copy.data());
        anchor += ms_since(copy_start);
    }
    state.counters["repaint_ms"] = ours / double(state.iterations());
    state.counters["frame_copy_ms"] = anchor / double(state.iterations());
    state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_RepaintDuringSelectionDrag)
    ->Args({1080, 0})
    ->Args({1080, 1})
    ->Args({2160, 0})
    ->Args({2160, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Ten undo steps of pen strokes over the whole 3840x2160 screen: Arg 0 corner to corner, Arg 1 a
// zigzag sweeping every part of the screen. The anchor is what ten whole-layer snapshots take.
void BM_UndoMemoryTenFullScreenPenStrokes(benchmark::State& state) {
    const int32_t w = 3840, h = 2160;
    const bool sweep = state.range(0) != 0;
    size_t bytes = 0, depth = 0;
    for (auto _ : state) {
        OverlayState s;
        s.screen_rect = {0, 0, w, h};
        create_drawing_layer(s);
        s.selection = {0, 0, w, h};
        s.selection_done = true;
        for (int i = 0; i < 10; ++i) {
            on_mouse_press(s, 20, 20 + i * 8);
            if (sweep) {
                for (int pass = 0; pass < 40; ++pass) on_mouse_move(s, pass % 2 ? 20 : w - 21, (pass + 1) * (h - 40) / 40 + 20 - i);
            } else {
                on_mouse_move(s, w - 21, h - 21 - i * 8);
            }
            on_mouse_release(s, 0, 0);
        }
        bytes = s.layer->history_bytes();
        depth = s.layer->undo_depth();
    }
    const double whole = 10.0 * w * h * 4;
    state.counters["history_MB"] = double(bytes) / 1e6;
    state.counters["steps_kept"] = double(depth);
    state.counters["whole_layer_MB"] = whole / 1e6;
    state.counters["ratio"] = double(bytes) / whole;
}
BENCHMARK(BM_UndoMemoryTenFullScreenPenStrokes)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moxu::capture

BENCHMARK_MAIN();
