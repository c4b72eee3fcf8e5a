#include "database/ocr_language_repo.h"

#include <limits>

#include "core/time_util.h"
#include "database/column_reader.h"

namespace moxu::database {
namespace {
constexpr std::string_view kMarkInstalled =
    "INSERT OR REPLACE INTO ocr_languages (code, name, file_name, file_size, installed_at, download_url) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM ocr_languages WHERE code = ?1";
constexpr std::string_view kRemove = "DELETE FROM ocr_languages WHERE code = ?1";
}  // namespace

Status OcrLanguageRepo::mark_installed(const InstalledLanguage& l) const {
    if (l.file_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail("File size too large to store");
    const int64_t now = clock_ ? clock_() : unix_now();
    auto conn = connection_->lock();
    MOXU_TRY(conn->execute(kMarkInstalled, l.code, l.name, l.file_name, static_cast<int64_t>(l.file_size), now,
                           l.download_url));
    return ok();
}

Result<bool> OcrLanguageRepo::is_installed(const std::string& code) const {
    auto conn = connection_->lock();
    MOXU_TRY_ASSIGN(auto count, read_first_row(*conn, kCount, [](const Statement& s) { return read_int64(s, 0); }, code));
    return count.value_or(0) > 0;
}

Status OcrLanguageRepo::remove(const std::string& code) const {
    auto conn = connection_->lock();
    MOXU_TRY(conn->execute(kRemove, code));
    return ok();
}

}  // namespace moxu::database
