#include "database/captures_repository.h"

#include <limits>

#include "core/log.h"
#include "core/time_util.h"
#include "database/column_reader.h"

namespace moxu::database {

const std::string_view kRecentCapturesSql =
    "SELECT id, timestamp, image_data, thumbnail_data, width, height, size_bytes, file_path, extracted_text, source, "
    "capture_area_x, capture_area_y, capture_area_width, capture_area_height FROM captures ORDER BY timestamp DESC "
    "LIMIT ?1";
const std::string_view kCaptureThumbnailsSql =
    "SELECT id, timestamp, thumbnail_data, width, height FROM captures ORDER BY timestamp DESC LIMIT ?1";

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO captures ( id, timestamp, image_data, thumbnail_data, width, height, size_bytes, file_path, "
    "extracted_text, source, capture_area_x, capture_area_y, capture_area_width, capture_area_height ) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
constexpr std::string_view kGetById =
    "SELECT id, timestamp, image_data, thumbnail_data, width, height, size_bytes, file_path, extracted_text, source, "
    "capture_area_x, capture_area_y, capture_area_width, capture_area_height FROM captures WHERE id = ?1";
constexpr std::string_view kTouch = "UPDATE captures SET timestamp = ?1 WHERE id = ?2";
constexpr std::string_view kDelete = "DELETE FROM captures WHERE id = ?1";
constexpr std::string_view kPrune =
    "DELETE FROM captures WHERE id IN (SELECT id FROM captures ORDER BY timestamp DESC, rowid DESC LIMIT -1 OFFSET "
    "?1)";

int64_t clamp_limit(uint64_t max) {
    return max > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(max);
}

}  // namespace

Result<CaptureRecord> map_capture_row(const Statement& row) {
    CaptureRecord r;
    MOXU_TRY_ASSIGN(r.id, read_text(row, 0));
    MOXU_TRY_ASSIGN(r.timestamp, read_int64(row, 1));
    MOXU_TRY_ASSIGN(r.image_data, read_blob(row, 2));
    MOXU_TRY_ASSIGN(r.thumbnail_data, read_optional_blob(row, 3));
    MOXU_TRY_ASSIGN(r.width, read_int32(row, 4));
    MOXU_TRY_ASSIGN(r.height, read_int32(row, 5));
    MOXU_TRY_ASSIGN(r.size_bytes, read_int64(row, 6));
    MOXU_TRY_ASSIGN(r.file_path, read_optional_text(row, 7));
    MOXU_TRY_ASSIGN(r.extracted_text, read_optional_text(row, 8));
    MOXU_TRY_ASSIGN(r.source, read_text(row, 9));
    MOXU_TRY_ASSIGN(r.capture_area.x, read_int32(row, 10));
    MOXU_TRY_ASSIGN(r.capture_area.y, read_int32(row, 11));
    MOXU_TRY_ASSIGN(r.capture_area.width, read_int32(row, 12));
    MOXU_TRY_ASSIGN(r.capture_area.height, read_int32(row, 13));
    return r;
}

Result<CaptureThumbnailRow> map_capture_thumbnail_row(const Statement& row) {
    CaptureThumbnailRow r;
    MOXU_TRY_ASSIGN(r.id, read_text(row, 0));
    MOXU_TRY_ASSIGN(r.timestamp, read_int64(row, 1));
    MOXU_TRY_ASSIGN(r.thumbnail_data, read_optional_blob(row, 2));
    MOXU_TRY_ASSIGN(r.width, read_int32(row, 3));
    MOXU_TRY_ASSIGN(r.height, read_int32(row, 4));
    return r;
}

CapturesRepository::CapturesRepository(ConnectionHandle connection, Clock clock)
    : connection_(std::move(connection)), clock_(std::move(clock)) {}

int64_t CapturesRepository::now() const { return clock_ ? clock_() : unix_now(); }

Status CapturesRepository::save(const CaptureRecord& r) const {
    {
        auto conn = connection_->lock();
        MOXU_TRY(conn->execute(kInsert, r.id, r.timestamp, r.image_data, r.thumbnail_data, r.width, r.height,
                               r.size_bytes, r.file_path, r.extracted_text, r.source, r.capture_area.x,
                               r.capture_area.y, r.capture_area.width, r.capture_area.height));
        // The history keeps at most `capture_max_history_size` captures (default 100).
        const uint64_t limit = read_count_setting(*conn, "capture_max_history_size").value_or(100);
        if (limit > 0) MOXU_TRY(conn->execute(kPrune, clamp_limit(limit)));
    }
    LOG_DEBUG("Saved capture: {}", r.id);
    return ok();
}

Result<std::optional<CaptureRecord>> CapturesRepository::get_by_id(const std::string& id) const {
    auto conn = connection_->lock();
    MOXU_TRY_ASSIGN(Statement stmt, conn->prepare_cached(kGetById));
    MOXU_TRY(stmt.bind_all(id));
    MOXU_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return std::optional<CaptureRecord>();
    MOXU_TRY_ASSIGN(CaptureRecord record, map_capture_row(stmt));
    return std::optional<CaptureRecord>(std::move(record));
}

Result<bool> CapturesRepository::touch(const std::string& id) const {
    int changed;
    {
        auto conn = connection_->lock();
        MOXU_TRY_ASSIGN(changed, conn->execute(kTouch, now(), id));
    }
    if (changed == 0) return false;
    LOG_DEBUG("Updated timestamp for capture: {}", id);
    return true;
}

Status CapturesRepository::remove(const std::string& id) const {
    int changed;
    {
        auto conn = connection_->lock();
        MOXU_TRY_ASSIGN(changed, conn->execute(kDelete, id));
    }
    if (changed > 0) LOG_INFO("Deleted capture: {}", id);
    return ok();
}

namespace {
template <typename Row, typename Map>
Result<std::vector<Row>> list_rows(Connection& conn, std::string_view sql, int64_t limit, Map map) {
    MOXU_TRY_ASSIGN(Statement stmt, conn.prepare_cached(sql));
    MOXU_TRY(stmt.bind(1, limit));
    return collect_rows<Row>(stmt, map);
}
}  // namespace

Result<std::vector<CaptureRecord>> CapturesRepository::list_recent(uint64_t max) const {
    auto conn = connection_->lock();
    return list_rows<CaptureRecord>(*conn, kRecentCapturesSql, clamp_limit(max), map_capture_row);
}

Result<std::vector<CaptureThumbnailRow>> CapturesRepository::list_thumbnails(uint64_t max) const {
    auto conn = connection_->lock();
    return list_rows<CaptureThumbnailRow>(*conn, kCaptureThumbnailsSql, clamp_limit(max), map_capture_thumbnail_row);
}

}  // namespace moxu::database
