// Clipboard save (with its 24-hour duplicate search) and the recent list at 1,000 and 100,000
// rows; capture save with a 1 MiB image. The recent list's anchor is the same statement run
// through the SQLCipher C API on the same connection (so with the same PRAGMAs), each row read
// into plain strings and numbers.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "core/random.h"
#include "database/captures_repository.h"
#include "database/clipboard_repo.h"
#include "database/settings_repository.h"
#include "history_bench_db.h"
#include "ratio_reporter.h"

namespace {

using namespace moxu;
using namespace moxu::database;

using BenchDb = moxu::bench::HistoryBenchDb;

// The argument is the number of rows at the start; saves made by the loop come on top of it. The
// counter makes each text differ from the others of the run, and building the item is timed along
// with the save.
void BM_ClipboardSave(benchmark::State& state) {
    BenchDb db(state.range(0));
    ClipboardRepository repo(db.connection);
    int64_t n = 0;
    for (auto _ : state) {
        ClipboardItem item = ClipboardItem::create("new text " + std::to_string(n++), "Windows");
        benchmark::DoNotOptimize(repo.save(item));
    }
}
BENCHMARK(BM_ClipboardSave)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_ClipboardRecentList(benchmark::State& state) {
    BenchDb db(state.range(0));
    ClipboardRepository repo(db.connection);
    for (auto _ : state) benchmark::DoNotOptimize(repo.list_recent_unpinned(30));
}
BENCHMARK(BM_ClipboardRecentList)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Filled by position, so the field order must follow the column order of the SELECT below.
struct PlainRow {
    int64_t id;
    std::string content;
    std::string source;
    bool from_android;
    int64_t created_at;
    bool is_protected;
};

void BM_PlainSqlCipherRecentList(benchmark::State& state) {
    BenchDb db(state.range(0));
    // The lock is held until the function returns, since the raw handle and the statement are used
    // throughout the loop.
    auto conn = db.connection->lock();
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT id, content, source, from_android, created_at, protected FROM clipboard_history WHERE pinned = 0 "
        "ORDER BY created_at DESC LIMIT ?1";
    // Prepared once outside the loop, so compiling the SQL is not in the anchor's time.
    if (sqlite3_prepare_v2(conn->raw(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
        state.SkipWithError("prepare failed");
        return;
    }
    // A NULL column becomes an empty string. The text is fetched before its byte count, because
    // fetching may convert the value and change its length.
    const auto text = [&](int column) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
    };
    for (auto _ : state) {
        std::vector<PlainRow> rows;
        // Bound parameters count from 1, while result columns count from 0. The 30 must match the
        // limit given to the repository's list.
        sqlite3_bind_int64(stmt, 1, 30);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            rows.push_back({sqlite3_column_int64(stmt, 0), text(1), text(2), sqlite3_column_int(stmt, 3) != 0,
                            sqlite3_column_int64(stmt, 4), sqlite3_column_int(stmt, 5) != 0});
        }
        // A stepped statement has to be reset before it can be bound again in the next iteration.
        sqlite3_reset(stmt);
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_PlainSqlCipherRecentList)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_CaptureSave1MiB(benchmark::State& state) {
    BenchDb db(0);
    CapturesRepository repo(db.connection);
    CaptureRecord r;
    // Random bytes don't compress, and they are generated once, outside the timing. size_bytes
    // below repeats this length, so change both together.
    r.image_data = random_bytes(1 << 20);
    r.width = 1920;
    r.height = 1080;
    r.size_bytes = 1 << 20;
    for (auto _ : state) {
        // A fresh id makes each save a separate record instead of a repeat of the previous one.
        r.id = uuid_v4();
        benchmark::DoNotOptimize(repo.save(r));
    }
}
BENCHMARK(BM_CaptureSave1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Names must include the row-count argument exactly as printed, because a pair without samples
    // is left out of the ratios. Medians of 30 and 20 microseconds give 1.50, just within the
    // goal.
    return moxu::bench::run_with_ratios(
        argc, argv,
        {{"BM_ClipboardRecentList/1000", "BM_PlainSqlCipherRecentList/1000", 1.5},
         {"BM_ClipboardRecentList/100000", "BM_PlainSqlCipherRecentList/100000", 1.5}});
}
