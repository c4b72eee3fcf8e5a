// The clipboard history window under Xvfb, each figure against a plain GTK anchor measured in
// the same run (bench/ratio_reporter.h prints ours / anchor):
// - "Show all" at 10,000 and 100,000 stored rows, from the toggle to a settled window, against
//   a plain GtkTreeView (fixed-height mode) given a GtkListStore filled with the same texts;
// - one search key over 100,000 shown rows, against the same plain view refilled with the
//   matches of the key;
// - opening with 10,000 pinned rows, and the normal view (pinned + 30 recent) at 1,000 and
//   100,000 stored rows, against a window holding the plain view with as many rows as shown;
// - the longest turn of the main loop while a 1 MB entry (/0 in lines, /1 in one line) comes
//   into the preview (a click on it; goal: under 200 ms), against a plain text view given the
//   whole text.
// Needs an X display (run it under Xvfb).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "clipboard/ui/clipboard_window.h"
#include "history_bench_db.h"
#include "ratio_reporter.h"
#include "support/gtk_test.h"

namespace {

using namespace moxu;
using namespace moxu::database;
using Clock = std::chrono::steady_clock;
using moxu::bench::HistoryBenchDb;
using moxu::bench::HistoryEntry;

constexpr int64_t kBigEntryBytes = 1 << 20;

std::string entry_text(int64_t i) {
    return "history entry number " + std::to_string(i) + (i % 7 == 0 ? " https://example.org" : "");
}

// A megabyte of text in lines, as a log or a source file copied whole, or in one line, as
// minified data (the harder case for a text view, which lays a paragraph out whole).
std::string big_text(bool one_line) {
    std::string text;
    text.reserve(kBigEntryBytes + 100);
    for (int line = 0; text.size() < static_cast<size_t>(kBigEntryBytes); ++line)
        text += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog, again and again" +
                (one_line ? " " : "\n");
    text.resize(kBigEntryBytes);
    return text;
}

enum class Kind { plain, pinned, big_lines, big_line };

// The databases, made once per process: every seventh entry holds a web address; `pinned`
// pins all but the newest 1,000 rows; `big_*` makes the newest entry a megabyte long.
HistoryBenchDb& database(Kind kind, int64_t rows) {
    static std::map<std::pair<Kind, int64_t>, std::unique_ptr<HistoryBenchDb>> made;
    auto& db = made[{kind, rows}];
    if (!db) {
        db = std::make_unique<HistoryBenchDb>(rows, [kind, rows](int64_t i) {
            HistoryEntry e{entry_text(i), 30, kind == Kind::pinned && i < rows - 1000};
            if ((kind == Kind::big_lines || kind == Kind::big_line) && i == rows - 1) {
                e.text = big_text(kind == Kind::big_line);
                e.size = kBigEntryBytes;
            }
            return e;
        });
    }
    return *db;
}

ClipboardWindowContext context(const HistoryBenchDb& db) {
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

// Runs the main context until nothing is ready; gives the longest single dispatch in ms.
double longest_turn_until_idle() {
    double longest = 0;
    for (;;) {
        const auto start = Clock::now();
        if (!g_main_context_iteration(nullptr, FALSE)) break;
        longest = std::max(longest, ms_since(start));
    }
    return longest;
}

test::TestClock& clock() {
    static test::TestClock c;
    return c;
}

GtkWidget* open_window(const ClipboardWindowContext& ctx) {
    clock().advance(std::chrono::seconds(1));
    clipboard_window_open(ctx);
    GtkWidget* window = clipboard_window_widget();
    settle(window);
    return window;
}

void close_window() {
    if (GtkWidget* window = clipboard_window_widget()) gtk_widget_destroy(window);
    test::pump();
}

// --- The plain anchor: a window with a GtkTreeView in a scroller, texts in a GtkListStore.

struct PlainView {
    GtkWidget* window;
    GtkTreeView* view;

    PlainView() {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 400, 480);
        GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
        view = GTK_TREE_VIEW(gtk_tree_view_new());
        gtk_tree_view_set_headers_visible(view, FALSE);
        gtk_tree_view_insert_column_with_attributes(view, -1, "", gtk_cell_renderer_text_new(), "text", 0, nullptr);
        // Fixed-height mode, the fastest a GtkTreeView gets: it measures one row, not all.
        gtk_tree_view_column_set_sizing(gtk_tree_view_get_column(view, 0), GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_set_fixed_height_mode(view, TRUE);
        gtk_container_add(GTK_CONTAINER(scroll), GTK_WIDGET(view));
        gtk_container_add(GTK_CONTAINER(window), scroll);
    }
    ~PlainView() {
        gtk_widget_destroy(window);
        test::pump();
    }
    PlainView(const PlainView&) = delete;
    PlainView& operator=(const PlainView&) = delete;
    void fill(const std::vector<const std::string*>& texts) {
        GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
        for (const std::string* text : texts) gtk_list_store_insert_with_values(store, nullptr, -1, 0, text->c_str(), -1);
        gtk_tree_view_set_model(view, GTK_TREE_MODEL(store));
        g_object_unref(store);
    }
    void show() {
        gtk_widget_show_all(window);
        settle(window);
    }
};

std::vector<std::string> texts_of(int64_t rows) {
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(rows));
    for (int64_t i = rows - 1; i >= 0; --i) texts.push_back(entry_text(i));
    return texts;
}

std::vector<const std::string*> all_of(const std::vector<std::string>& texts) {
    std::vector<const std::string*> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.push_back(&t);
    return out;
}

// --- "Show all"

void BM_ShowAll(benchmark::State& state) {
    auto ctx = context(database(Kind::plain, state.range(0)));
    GtkWidget* window = open_window(ctx);
    GtkToggleButton* show_all = GTK_TOGGLE_BUTTON(test::find(window, "clipboard_show_all"));
    for (auto _ : state) {
        gtk_toggle_button_set_active(show_all, TRUE);
        settle(window);
        state.PauseTiming();
        gtk_toggle_button_set_active(show_all, FALSE);
        settle(window);
        state.ResumeTiming();
    }
    close_window();
}
BENCHMARK(BM_ShowAll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainTreeViewFill(benchmark::State& state) {
    const auto texts = texts_of(state.range(0));
    PlainView plain;
    plain.fill({});
    plain.show();
    for (auto _ : state) {
        plain.fill(all_of(texts));
        settle(plain.window);
        state.PauseTiming();
        plain.fill({});
        settle(plain.window);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlainTreeViewFill)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- A search key over every row: "number 99" typed one key at a time and erased again, each
// key with the window settling after it; reported per key, with the slowest key of the run.

const std::string kQuery = "number 99";

// The search texts the keys make: "n", "nu", ... "number 99", "number 9", ... "".
std::vector<std::string> search_steps() {
    std::vector<std::string> steps;
    for (size_t n = 1; n <= kQuery.size(); ++n) steps.push_back(kQuery.substr(0, n));
    for (size_t n = kQuery.size(); n-- > 0;) steps.push_back(kQuery.substr(0, n));
    return steps;
}

void BM_SearchKey(benchmark::State& state) {
    auto ctx = context(database(Kind::plain, state.range(0)));
    GtkWidget* window = open_window(ctx);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(test::find(window, "clipboard_show_all")), TRUE);
    settle(window);
    GtkEntry* search = GTK_ENTRY(test::find(window, "clipboard_search_entry"));
    const auto steps = search_steps();
    double slowest = 0;
    for (auto _ : state) {
        for (const std::string& text : steps) {
            const auto start = Clock::now();
            gtk_entry_set_text(search, text.c_str());
            settle(window);
            slowest = std::max(slowest, ms_since(start));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps.size()));
    state.counters["slowest_key_ms"] = slowest;
    close_window();
}
BENCHMARK(BM_SearchKey)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainTreeViewSearchKey(benchmark::State& state) {
    const auto texts = texts_of(state.range(0));
    std::vector<std::string> lower;
    lower.reserve(texts.size());
    for (const std::string& t : texts) {
        gchar* down = g_utf8_strdown(t.c_str(), -1);
        lower.emplace_back(down);
        g_free(down);
    }
    PlainView plain;
    plain.fill(all_of(texts));
    plain.show();
    const auto steps = search_steps();
    double slowest = 0;
    for (auto _ : state) {
        for (const std::string& query : steps) {
            const auto start = Clock::now();
            std::vector<const std::string*> matches;
            for (size_t i = 0; i < texts.size(); ++i)
                if (lower[i].find(query) != std::string::npos) matches.push_back(&texts[i]);
            plain.fill(matches);
            settle(plain.window);
            slowest = std::max(slowest, ms_since(start));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps.size()));
    state.counters["slowest_key_ms"] = slowest;
}
BENCHMARK(BM_PlainTreeViewSearchKey)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- Opening: the first opening (a build) until the window is settled.

void BM_OpenWithPinned(benchmark::State& state) {
    auto ctx = context(database(Kind::pinned, state.range(0) + 1000));
    for (auto _ : state) {
        open_window(ctx);
        state.PauseTiming();
        close_window();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenWithPinned)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OpenWindow(benchmark::State& state) {
    auto ctx = context(database(Kind::plain, state.range(0)));
    for (auto _ : state) {
        open_window(ctx);
        state.PauseTiming();
        close_window();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenWindow)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_PlainTreeViewWindow(benchmark::State& state) {
    const auto texts = texts_of(state.range(0));
    for (auto _ : state) {
        auto plain = std::make_unique<PlainView>();
        plain->fill(all_of(texts));
        plain->show();
        state.PauseTiming();
        plain.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlainTreeViewWindow)->Arg(30)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// --- The longest loop turn while a 1 MB entry comes into the preview: another row is
// selected and the window settles (untimed), then the big entry's row is clicked and every
// turn until the window is idle again is timed; the iteration's time is the longest of them.

void BM_BigEntryLongestTurn(benchmark::State& state) {
    auto ctx = context(database(state.range(0) ? Kind::big_line : Kind::big_lines, 100));
    GtkWidget* window = open_window(ctx);
    GtkTreeView* recent = GTK_TREE_VIEW(test::find(window, "clipboard_recent_list"));
    GtkTreePath* big = gtk_tree_path_new_from_indices(0, -1);
    GtkTreePath* small = gtk_tree_path_new_from_indices(1, -1);
    for (auto _ : state) {
        gtk_tree_view_set_cursor(recent, small, nullptr, FALSE);
        settle(window);
        const auto start = Clock::now();
        gtk_tree_view_set_cursor(recent, big, nullptr, FALSE);
        const double longest = std::max(ms_since(start), longest_turn_until_idle());
        state.SetIterationTime(longest / 1000.0);
    }
    gtk_tree_path_free(big);
    gtk_tree_path_free(small);
    close_window();
}
BENCHMARK(BM_BigEntryLongestTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_PlainTextViewLongestTurn(benchmark::State& state) {
    const std::string text = big_text(state.range(0) != 0);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 480);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    gtk_container_add(GTK_CONTAINER(window), scroll);
    gtk_widget_show_all(window);
    settle(window);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    for (auto _ : state) {
        gtk_text_buffer_set_text(buffer, "a short entry", -1);
        settle(window);
        const auto start = Clock::now();
        gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<int>(text.size()));
        const double longest = std::max(ms_since(start), longest_turn_until_idle());
        state.SetIterationTime(longest / 1000.0);
    }
    gtk_widget_destroy(window);
    test::pump();
}
BENCHMARK(BM_PlainTextViewLongestTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (!test::gtk_ready()) return 1;
    return moxu::bench::run_with_ratios(
        argc, argv,
        {{"BM_ShowAll/10000/iterations:3", "BM_PlainTreeViewFill/10000/iterations:3"},
         {"BM_ShowAll/100000/iterations:3", "BM_PlainTreeViewFill/100000/iterations:3"},
         {"BM_SearchKey/100000/iterations:3", "BM_PlainTreeViewSearchKey/100000/iterations:3"},
         {"BM_OpenWithPinned/10000/iterations:5", "BM_PlainTreeViewWindow/10000/iterations:5"},
         {"BM_OpenWindow/1000/iterations:10", "BM_PlainTreeViewWindow/30/iterations:5"},
         {"BM_OpenWindow/100000/iterations:10", "BM_PlainTreeViewWindow/30/iterations:5"},
         {"BM_BigEntryLongestTurn/0/iterations:5", "BM_PlainTextViewLongestTurn/0/iterations:3", 0},
         {"BM_BigEntryLongestTurn/1/iterations:5", "BM_PlainTextViewLongestTurn/1/iterations:3", 0}});
}
