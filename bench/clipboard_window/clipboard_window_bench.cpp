// The clipboard history window: from the opening call to a window on the screen with its lists
// filled, at 1,000 and 100,000 stored rows, and the search as the user types over the rows it
// shows (the 30 of the default list, and every row with "Show all"). The anchor, measured
// alternately in the same run, is a bare window holding a list of 30 labels; "ratio" is ours
// divided by it. Needs an X display (run it under Xvfb).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "clipboard/ui/clipboard_window.h"
#include "database/schema.h"
#include "history_bench_db.h"
#include "support/gtk_test.h"

namespace {

using namespace moxu;
using namespace moxu::database;
using Clock = std::chrono::steady_clock;

// Every seventh entry holds a web address, every 500th is pinned.
struct BenchDb : moxu::bench::HistoryBenchDb {
    explicit BenchDb(int64_t rows)
        : HistoryBenchDb(rows, [](int64_t i) {
              return moxu::bench::HistoryEntry{
                  "history entry number " + std::to_string(i) + (i % 7 == 0 ? " https://example.org" : ""), 30,
                  i % 500 == 0};
          }) {}
};

ClipboardWindowContext context(const BenchDb& db) {
    ClipboardWindowContext ctx;
    ctx.clipboard = std::make_shared<ClipboardRepository>(db.connection);
    ctx.settings = std::make_shared<SettingsRepository>(db.connection);
    ctx.themes = ThemeManager::create(ThemePreference::Dark);
    ctx.localization = *LocalizationManager::create(Language::English);
    ctx.cache = std::make_shared<ClipboardCache>(100);
    ctx.set_clipboard = [](std::string, std::function<void(Status)> done) { done(ok()); };
    return ctx;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Until the window is mapped and nothing is left to draw or lay out.
void settle(GtkWidget* window) {
    test::pump_until([window] { return gtk_widget_get_mapped(window); });
    test::pump();
}

double anchor_once() {
    const auto start = Clock::now();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 480);
    GtkWidget* list = gtk_list_box_new();
    for (int i = 0; i < 30; ++i) gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new("history entry"), -1);
    gtk_container_add(GTK_CONTAINER(window), list);
    gtk_widget_show_all(window);
    settle(window);
    const double took = ms_since(start);
    gtk_widget_destroy(window);
    test::pump();
    return took;
}

void BM_OpenWindow(benchmark::State& state) {
    test::TestClock clock;
    BenchDb db(state.range(0));
    auto ctx = context(db);
    double ours = 0;
    double anchor = 0;
    for (auto _ : state) {
        clock.advance(std::chrono::seconds(1));
        const auto start = Clock::now();
        clipboard_window_open(ctx);
        settle(clipboard_window_widget());
        ours += ms_since(start);
        gtk_widget_destroy(clipboard_window_widget());
        test::pump();
        anchor += anchor_once();
    }
    state.counters["open_ms"] = ours / double(state.iterations());
    state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_OpenWindow)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Opens the window (with "Show all" when asked), then types "number 99" one character at a
// time, letting the window redraw after each.
void BM_SearchAsYouType(benchmark::State& state) {
    test::TestClock clock;
    BenchDb db(state.range(0));
    auto ctx = context(db);
    clock.advance(std::chrono::seconds(1));
    clipboard_window_open(ctx);
    GtkWidget* window = clipboard_window_widget();
    settle(window);
    if (state.range(1)) {
        const auto start = Clock::now();
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(test::find(window, "clipboard_show_all")), TRUE);
        settle(window);
        state.counters["show_all_ms"] = ms_since(start);
    }
    GtkEntry* search = GTK_ENTRY(test::find(window, "clipboard_search_entry"));
    const std::string query = "number 99";
    double ours = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (size_t n = 1; n <= query.size(); ++n) {
            gtk_entry_set_text(search, query.substr(0, n).c_str());
            test::pump();
        }
        ours += ms_since(start);
        state.PauseTiming();
        gtk_entry_set_text(search, "");
        test::pump();
        state.ResumeTiming();
    }
    double anchor = 0;
    for (int64_t i = 0; i < state.iterations(); ++i) anchor += anchor_once();
    state.counters["per_key_ms"] = ours / double(state.iterations()) / double(query.size());
    state.counters["ratio"] = ours / anchor;
    gtk_widget_destroy(window);
    test::pump();
}
BENCHMARK(BM_SearchAsYouType)
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({1000, 1})
    ->Args({3000, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (!test::gtk_ready()) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
