#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/result.h"
#include "database/database_service.h"
#include "core/clipboard_item.h"

namespace moxu::database {

using ClipboardRow = std::pair<int64_t, ClipboardItem>;

struct ImportResult {
    size_t added = 0;
    size_t already_present = 0;
    size_t rejected = 0;  // timestamps that could not be read
    bool operator==(const ImportResult&) const = default;
};

// The clipboard history table.
class ClipboardRepository {
public:
    using Clock = std::function<int64_t()>;  // Unix seconds; injectable for tests

    explicit ClipboardRepository(ConnectionHandle connection, Clock clock = nullptr);

    // Stores an item, reusing (and moving to the top) a row with the same text from the last
    // 24 hours. Gives the row id. Afterwards the oldest unpinned, unprotected rows beyond the
    // `clipboard_history_max_items` setting are removed.
    Result<int64_t> save(const ClipboardItem& item) const;

    Result<std::vector<ClipboardRow>> list_pinned() const;
    Result<std::vector<ClipboardRow>> list_recent_unpinned(uint64_t max) const;
    Result<std::vector<ClipboardRow>> list_unpinned() const;
    Result<std::vector<ClipboardRow>> list_all() const;

    Result<ImportResult> import_items(const std::vector<ExportItem>& items) const;
    Status remove(int64_t row_id) const;  // `delete` is a C++ keyword
    Status bring_to_top(int64_t row_id) const;
    // Flips the flag and gives its new value; pinning also moves the entry to now, so it heads
    // the pinned list. A missing row is an error.
    Result<bool> toggle_pinned(int64_t row_id) const;
    Result<bool> toggle_protected(int64_t row_id) const;
    // New text (and its size) for the row; its source, flags and time stay.
    Status update_content(int64_t row_id, const std::string& text) const;

private:
    int64_t now() const;
    Status prune(Connection& conn) const;

    ConnectionHandle connection_;
    Clock clock_;
};

}  // namespace moxu::database
