#include "database/clipboard_repo.h"

#include <algorithm>

#include "core/log.h"
#include "core/time_util.h"
#include "database/column_reader.h"

namespace moxu::database {
namespace {

constexpr std::string_view kFindDuplicate =
    "SELECT id FROM clipboard_history WHERE content = ?1 AND created_at > ?2 LIMIT 1";
constexpr std::string_view kInsert =
    "INSERT INTO clipboard_history (content, content_type, source, from_android, created_at, pinned, protected, "
    "size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kFindSameSecond =
    "SELECT id FROM clipboard_history WHERE content = ?1 AND created_at = ?2 LIMIT 1";
constexpr std::string_view kListPinned =
    "SELECT id, content, source, from_android, created_at, protected FROM clipboard_history WHERE pinned = 1 "
    "ORDER BY created_at DESC";
constexpr std::string_view kListRecentUnpinned =
    "SELECT id, content, source, from_android, created_at, protected FROM clipboard_history WHERE pinned = 0 "
    "ORDER BY created_at DESC LIMIT ?1";
constexpr std::string_view kListUnpinned =
    "SELECT id, content, source, from_android, created_at, protected FROM clipboard_history WHERE pinned = 0 "
    "ORDER BY created_at DESC";
constexpr std::string_view kListAll =
    "SELECT id, content, source, from_android, created_at, pinned, protected FROM clipboard_history "
    "ORDER BY created_at DESC";
constexpr std::string_view kImport =
    "INSERT OR IGNORE INTO clipboard_history (content, content_type, source, from_android, created_at, pinned, "
    "size, protected) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kDelete = "DELETE FROM clipboard_history WHERE id = ?1";
constexpr std::string_view kSelectPinned = "SELECT pinned FROM clipboard_history WHERE id = ?1";
constexpr std::string_view kUnpin = "UPDATE clipboard_history SET pinned = ?1 WHERE id = ?2";
constexpr std::string_view kPin = "UPDATE clipboard_history SET pinned = ?1, created_at = ?2 WHERE id = ?3";
constexpr std::string_view kSelectProtected = "SELECT protected FROM clipboard_history WHERE id = ?1";
constexpr std::string_view kSetProtected = "UPDATE clipboard_history SET protected = ?1 WHERE id = ?2";
constexpr std::string_view kUpdateContent = "UPDATE clipboard_history SET content = ?1, size = ?2 WHERE id = ?3";
constexpr std::string_view kBringToTop = "UPDATE clipboard_history SET created_at = ?1 WHERE id = ?2";
// Pinned and protected entries are the user's keepers: they neither count nor go.
constexpr std::string_view kPrune =
    "DELETE FROM clipboard_history WHERE id IN (SELECT id FROM clipboard_history WHERE pinned = 0 AND protected = 0 "
    "ORDER BY created_at DESC, id DESC LIMIT -1 OFFSET ?1)";

constexpr int64_t kDay = 86400;
constexpr size_t kDedupeLimit = 10000;
// The range of instants a date-time can hold (about ±262,000 years).
constexpr int64_t kMaxRepresentable = 8210266876799;

Result<int64_t> read_id(const Statement& row) { return read_int64(row, 0); }

enum class PinnedFrom { always_true, always_false, column5 };

// Fills a row already in place in the list: a list of hundreds of entries is not built by moving
// each one through a Result and into the vector.
Status read_row(const Statement& row, PinnedFrom pinned_from, ClipboardRow& out) {
    MOXU_TRY_ASSIGN(out.first, read_int64(row, 0));
    ClipboardItem& item = out.second;
    MOXU_TRY_ASSIGN(item.text_content, read_text(row, 1));
    item.source = read_text_or(row, 2, "Windows");
    MOXU_TRY(read_bool(row, 3));  // must be readable; the flag itself follows the source
    MOXU_TRY_ASSIGN(int64_t created_at, read_int64(row, 4));
    item.pinned = pinned_from == PinnedFrom::always_true;
    int protected_column = 5;
    if (pinned_from == PinnedFrom::column5) {
        MOXU_TRY_ASSIGN(item.pinned, read_bool(row, 5));
        protected_column = 6;
    }
    if (auto p = read_bool(row, protected_column)) item.is_protected = *p;

    // A stored entry is known by its row id: it gets no random id of its own (drawing one per
    // row was most of a long list's cost), and nothing reads one.
    item.preview = clipboard_preview(*item.text_content);
    item.from_android = item.source == "Android";
    item.created_at = (created_at > kMaxRepresentable || created_at < -kMaxRepresentable) ? unix_now() : created_at;
    return ok();
}

Result<std::vector<ClipboardRow>> list(Connection& conn, std::string_view sql, PinnedFrom pinned_from,
                                       std::optional<int64_t> limit = std::nullopt) {
    // Room for a limited list up front, so the rows are not moved as it grows; a huge limit
    // says nothing about how many rows there are.
    constexpr int64_t kMostRowsReservedAhead = 1000;
    MOXU_TRY_ASSIGN(Statement stmt, conn.prepare_cached(sql));
    if (limit) MOXU_TRY(stmt.bind(1, *limit));
    const size_t expected = limit ? static_cast<size_t>(std::clamp<int64_t>(*limit, 0, kMostRowsReservedAhead)) : 0;
    return collect_rows<ClipboardRow>(
        stmt, [pinned_from](const Statement& row, ClipboardRow& out) { return read_row(row, pinned_from, out); },
        expected);
}

}  // namespace

ClipboardRepository::ClipboardRepository(ConnectionHandle connection, Clock clock)
    : connection_(std::move(connection)), clock_(std::move(clock)) {}

int64_t ClipboardRepository::now() const { return clock_ ? clock_() : unix_now(); }

Status ClipboardRepository::prune(Connection& conn) const {
    const uint64_t limit = read_count_setting(conn, "clipboard_history_max_items").value_or(100);
    if (limit == 0 || limit > static_cast<uint64_t>(INT64_MAX)) return ok();
    MOXU_TRY(conn.execute(kPrune, static_cast<int64_t>(limit)));
    return ok();
}

Result<int64_t> ClipboardRepository::save(const ClipboardItem& item) const {
    const std::string content = item.text_content.value_or("");
    const int64_t size = item.text_content ? static_cast<int64_t>(item.text_content->size()) : 0;
    const int64_t t = now();
    // The search, the update or insert and the pruning are one hold of the lock, so another
    // thread's save of the same text cannot slip in between.
    auto conn = connection_->lock();
    if (item.text_content && item.text_content->size() < kDedupeLimit) {
        MOXU_TRY_ASSIGN(auto existing, read_first_row(*conn, kFindDuplicate, read_id,
                                                      content, t - kDay));
        if (existing) {
            MOXU_TRY(conn->execute(kBringToTop, t, *existing));
            LOG_INFO("Updated timestamp for clipboard item {} (brought to top)", *existing);
            LOG_DEBUG("Updated existing clipboard item {} (avoided duplicate)", *existing);
            return *existing;
        }
    }
    auto inserted = conn->execute(kInsert, content, "text", item.source, item.from_android, item.created_at,
                                  item.pinned, item.is_protected, size);
    if (!inserted) {
        // The same text in the same second is already stored: that row is this entry.
        if (inserted.error().has_native_code(SQLITE_CONSTRAINT)) {
            MOXU_TRY_ASSIGN(auto same, read_first_row(*conn, kFindSameSecond, read_id,
                                                      content, item.created_at));
            if (same) return *same;
        }
        return fail(std::move(inserted).error());
    }
    const int64_t id = conn->last_insert_rowid();
    MOXU_TRY(prune(*conn));
    return id;
}

Result<std::vector<ClipboardRow>> ClipboardRepository::list_pinned() const {
    auto conn = connection_->lock();
    return list(*conn, kListPinned, PinnedFrom::always_true);
}

Result<std::vector<ClipboardRow>> ClipboardRepository::list_recent_unpinned(uint64_t max) const {
    auto conn = connection_->lock();
    const int64_t limit = max > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(max);
    return list(*conn, kListRecentUnpinned, PinnedFrom::always_false, limit);
}

Result<std::vector<ClipboardRow>> ClipboardRepository::list_unpinned() const {
    auto conn = connection_->lock();
    return list(*conn, kListUnpinned, PinnedFrom::always_false);
}

Result<std::vector<ClipboardRow>> ClipboardRepository::list_all() const {
    auto conn = connection_->lock();
    return list(*conn, kListAll, PinnedFrom::column5);
}

Result<ImportResult> ClipboardRepository::import_items(const std::vector<ExportItem>& items) const {
    ImportResult result;
    // One transaction for the whole call: a commit per row made a long import spend its time
    // writing the journal. Callers hand over batches, so the lock is never held for long.
    auto conn = connection_->lock();
    MOXU_TRY_ASSIGN(Transaction tx, conn->transaction());
    for (const ExportItem& imported : items) {
        auto when = parse_rfc3339(imported.timestamp);
        if (!when) {
            // Stamping it "now" would make the same backup import again on every restore.
            ++result.rejected;
            continue;
        }
        ClipboardItem item = ClipboardItem::create(imported.text, imported.source);
        item.created_at = when->seconds;
        item.pinned = imported.pinned;
        item.is_protected = imported.is_protected;
        MOXU_TRY_ASSIGN(int changed, conn->execute(kImport, imported.text, "text", item.source, item.from_android,
                                                  item.created_at, item.pinned,
                                                  static_cast<int64_t>(imported.text.size()), item.is_protected));
        if (changed > 0) ++result.added;
        else ++result.already_present;
    }
    MOXU_TRY(tx.commit());
    return result;
}

Status ClipboardRepository::remove(int64_t row_id) const {
    int changed;
    {
        auto conn = connection_->lock();
        MOXU_TRY_ASSIGN(changed, conn->execute(kDelete, row_id));
    }
    if (changed == 0) return fail(fmt::format("Clipboard item not found with rowid: {}", row_id));
    LOG_INFO("Deleted clipboard item with rowid: {}", row_id);
    return ok();
}

Status ClipboardRepository::bring_to_top(int64_t row_id) const {
    {
        auto conn = connection_->lock();
        MOXU_TRY(conn->execute(kBringToTop, now(), row_id));
    }
    LOG_INFO("Updated timestamp for clipboard item {} (brought to top)", row_id);
    return ok();
}

Result<bool> ClipboardRepository::toggle_pinned(int64_t row_id) const {
    bool pinned;
    {
        auto conn = connection_->lock();
        MOXU_TRY_ASSIGN(auto stored, conn->query_row(kSelectPinned, [](const Statement& s) { return read_bool(s, 0); },
                                                    row_id));
        if (!stored) return fail(fmt::format("Clipboard item not found with rowid: {}", row_id));
        MOXU_TRY_ASSIGN(bool was, std::move(*stored));
        pinned = !was;
        if (pinned) MOXU_TRY(conn->execute(kPin, pinned, now(), row_id));
        else MOXU_TRY(conn->execute(kUnpin, pinned, row_id));
    }
    LOG_INFO("Toggled pin for clipboard item {} to {}", row_id, pinned);
    return pinned;
}

Result<bool> ClipboardRepository::toggle_protected(int64_t row_id) const {
    bool is_protected;
    {
        auto conn = connection_->lock();
        MOXU_TRY_ASSIGN(auto stored, conn->query_row(kSelectProtected,
                                                    [](const Statement& s) { return read_bool(s, 0); }, row_id));
        if (!stored) return fail(fmt::format("Clipboard item not found with rowid: {}", row_id));
        MOXU_TRY_ASSIGN(bool was, std::move(*stored));
        is_protected = !was;
        MOXU_TRY(conn->execute(kSetProtected, is_protected, row_id));
    }
    LOG_INFO("Toggled protect for clipboard item {} to {}", row_id, is_protected);
    return is_protected;
}

Status ClipboardRepository::update_content(int64_t row_id, const std::string& text) const {
    {
        auto conn = connection_->lock();
        MOXU_TRY(conn->execute(kUpdateContent, text, static_cast<int64_t>(text.size()), row_id));
    }
    LOG_INFO("Updated clipboard item {}", row_id);
    return ok();
}

}  // namespace moxu::database
