// How long the main loop is kept from turning while the settings window imports a JSON export of
// 100,000 entries: a 5 ms heartbeat on the main context notes the longest gap between two of its
// runs, from the click on "Import JSON…" until the result box shows. The anchor, measured in the
// same run, is the longest gap of the same heartbeat over the same open window while nothing is
// imported; the import's own total time is printed beside it. Needs an X display (run it under
// Xvfb).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "clipboard/clipboard_export_service.h"
#include "core/runtime.h"
#include "database/clipboard_repo.h"
#include "history_bench_db.h"
#include "localization/localization_manager.h"
#include "ratio_reporter.h"
#include "support/gtk_test.h"
#include "themes/themes.h"
#include "ui/settings/settings_window.h"

namespace {

using namespace moxu;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int64_t kEntries = 100000;

// The longest time between two runs of a 5 ms timeout on the main context while it is on.
class Heartbeat {
public:
    Heartbeat() {
        source_ = g_timeout_add(5, +[](gpointer data) -> gboolean {
            auto* self = static_cast<Heartbeat*>(data);
            const auto now = Clock::now();
            self->longest_ = std::max(self->longest_, now - self->last_);
            self->last_ = now;
            return G_SOURCE_CONTINUE;
        }, this);
    }
    ~Heartbeat() { g_source_remove(source_); }
    double longest_ms() const { return std::chrono::duration<double, std::milli>(longest_).count(); }

private:
    guint source_ = 0;
    Clock::time_point last_ = Clock::now();
    Clock::duration longest_{};
};

// The export file, made once: 100,000 entries as the settings window's JSON export writes them.
const fs::path& export_file() {
    static const fs::path path = [] {
        std::vector<database::ClipboardRow> rows;
        rows.reserve(kEntries);
        for (int64_t i = 0; i < kEntries; ++i) {
            ClipboardItem item = ClipboardItem::create("history entry number " + std::to_string(i), "Windows");
            item.created_at = 1700000000 + i;
            rows.emplace_back(i + 1, std::move(item));
        }
        const fs::path p = fs::temp_directory_path() / ("moxu-bench-import-" + std::to_string(::getpid()) + ".json");
        std::ofstream(p) << *clipboard_export_to_json(rows);
        return p;
    }();
    return path;
}

// Answers the chooser with the export file and the result box with OK; notes when the box came.
class Answers {
public:
    explicit Answers(fs::path file) : file_(std::move(file)) {
        source_ = g_timeout_add(15, +[](gpointer data) -> gboolean {
            static_cast<Answers*>(data)->tick();
            return G_SOURCE_CONTINUE;
        }, this);
    }
    ~Answers() { g_source_remove(source_); }
    bool done() const { return done_.has_value(); }
    Clock::time_point done_at() const { return *done_; }

private:
    void tick() {
        GList* all = gtk_window_list_toplevels();
        for (GList* it = all; it; it = it->next) {
            GtkWidget* w = GTK_WIDGET(it->data);
            if (!gtk_widget_get_mapped(w)) continue;
            if (GTK_IS_FILE_CHOOSER(w)) {
                gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w));
                const bool selected = chosen && file_ == chosen;
                g_free(chosen);
                if (!selected) gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(w), file_.c_str());
                else gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
            } else if (GTK_IS_MESSAGE_DIALOG(w) && !done_) {
                done_ = Clock::now();
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
            }
        }
        g_list_free(all);
    }

    fs::path file_;
    guint source_ = 0;
    std::optional<Clock::time_point> done_;
};

GtkWidget* open_window(const bench::HistoryBenchDb& db) {
    ui::settings::SettingsWindowContext ctx;
    ctx.settings = std::make_shared<database::SettingsRepository>(db.connection);
    ctx.clipboard = std::make_shared<database::ClipboardRepository>(db.connection);
    ctx.localization = *LocalizationManager::create(Language::English);
    ctx.themes = ThemeManager::create(ThemePreference::Light);
    (void)ui::settings::open_settings_window(std::move(ctx));
    GtkWidget* window = ui::settings::settings_window_widget();
    test::pump_until([window] { return gtk_widget_get_mapped(window); });
    test::pump();
    return window;
}

void close_window(GtkWidget* window) {
    gtk_widget_destroy(window);
    test::pump();
}

void BM_LongestLoopTurnWhileImporting(benchmark::State& state) {
    Runtime runtime(1, 2);
    const fs::path& file = export_file();
    for (auto _ : state) {
        bench::HistoryBenchDb db(0);
        GtkWidget* window = open_window(db);
        GtkWidget* import = test::find(window, "btn_import_json");
        Answers answers(file);
        const auto start = Clock::now();
        double longest = 0;
        {
            Heartbeat beat;
            ui::idle_once([import] { gtk_button_clicked(GTK_BUTTON(import)); });
            while (!answers.done()) g_main_context_iteration(nullptr, TRUE);
            longest = beat.longest_ms();
        }
        const double total = std::chrono::duration<double, std::milli>(answers.done_at() - start).count();
        state.SetIterationTime(longest / 1000);
        state.counters["longest_turn_ms"] = longest;
        state.counters["import_total_ms"] = total;
        state.counters["turn_per_total"] = longest / total;
        test::pump();
        const auto stored = database::ClipboardRepository(db.connection).list_all();
        if (!stored || stored->size() != size_t(kEntries)) state.SkipWithError("the import did not store every entry");
        close_window(window);
    }
}
BENCHMARK(BM_LongestLoopTurnWhileImporting)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The same window and heartbeat for two seconds with nothing to do.
void BM_LongestLoopTurnIdle(benchmark::State& state) {
    for (auto _ : state) {
        bench::HistoryBenchDb db(0);
        GtkWidget* window = open_window(db);
        double longest = 0;
        {
            Heartbeat beat;
            const auto until = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < until) g_main_context_iteration(nullptr, TRUE);
            longest = beat.longest_ms();
        }
        state.SetIterationTime(longest / 1000);
        state.counters["longest_turn_ms"] = longest;
        close_window(window);
    }
}
BENCHMARK(BM_LongestLoopTurnIdle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (!test::gtk_ready()) return 1;
    const int result = moxu::bench::run_with_ratios(
        argc, argv, {{"BM_LongestLoopTurnWhileImporting/iterations:1", "BM_LongestLoopTurnIdle/iterations:1"}});
    fs::remove(export_file());
    return result;
}
