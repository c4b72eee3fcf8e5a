/*
 * Builds the database wholly in one constructor: it redirects the process's home variables to the
 * new directory, opens the service there, stores the setting, then inserts what the `entry`
 * callback returns for each index. Benchmarks then work through `connection`.
 */
#pragma once

// A clipboard history in a real SQLCipher file under a fresh temporary home, filled with `rows`
// entries one second apart, removed at the end. Pruning is off so the count stays as made.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "database/database_service.h"
#include "database/settings_repository.h"

namespace moxu::bench {

struct HistoryEntry {
    std::string text;
    // Stored as given, not computed from `text`.
    int64_t size = 10;
    bool pinned = false;
};

inline HistoryEntry numbered_entry(int64_t i) { return {"history entry number " + std::to_string(i)}; }

struct HistoryBenchDb {
    std::filesystem::path dir;
    database::ConnectionHandle connection;

    explicit HistoryBenchDb(int64_t rows, const std::function<HistoryEntry(int64_t)>& entry = numbered_entry) {
        std::string templ = (std::filesystem::temp_directory_path() / "moxu-bench.XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable string buffer.
        dir = mkdtemp(templ.data());
        // These changes are process-wide and outlast this object.
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        database::DatabaseOptions options;
        options.data_folder = dir / "data" / "moxu-notes-tray";
        connection = database::DatabaseService::open_with(options)->connection();
        (void)database::SettingsRepository(connection).set("clipboard_history_max_items", "0");
        auto conn = connection->lock();
        // One transaction spares a commit per row; declared after `conn`, it is destroyed before
        // the lock.
        auto tx = conn->transaction();
        // Higher indexes are newer: three rows get times 1700000000 to 1700000002.
        for (int64_t i = 0; i < rows; ++i) {
            const HistoryEntry e = entry(i);
            (void)conn->execute(
                "INSERT INTO clipboard_history (content, source, created_at, size, pinned) VALUES (?1, 'Windows', ?2, ?3, ?4)",
                e.text, 1700000000 + i, e.size, e.pinned);
        }
        (void)tx->commit();
    }
    ~HistoryBenchDb() { std::filesystem::remove_all(dir); }
    // A copy's destructor would delete the directory the original still uses.
    HistoryBenchDb(const HistoryBenchDb&) = delete;
    HistoryBenchDb& operator=(const HistoryBenchDb&) = delete;
};

}  // namespace moxu::bench
