#include "database/ocr_history_repo.h"

#include <limits>

#include "core/time_util.h"

namespace moxu::database {
namespace {
constexpr std::string_view kInsert =
    "INSERT INTO ocr_history (source_type, extracted_text, confidence, language, image_path, processing_time_ms, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
}  // namespace

Result<int64_t> OcrRepository::insert(const OcrHistoryEntry& e) const {
    const int64_t now = clock_ ? clock_() : unix_now();
    const auto ms = int64_t(std::min<uint64_t>(e.processing_time_ms, uint64_t(std::numeric_limits<int64_t>::max())));
    auto conn = connection_->lock();
    MOXU_TRY(conn->execute(kInsert, e.source_type, e.extracted_text, e.confidence, e.language, e.image_path, ms, now));
    return conn->last_insert_rowid();
}

}  // namespace moxu::database
