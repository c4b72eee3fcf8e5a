#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/clipboard_item.h"
#include "core/result.h"
#include "core/time_util.h"
#include "core/wiped.h"
#include "database/analytics_repository.h"
#include "database/clipboard_repo.h"

namespace moxu {

// ---- The JSON document -------------------------------------------------------------------------

// The whole history as one document: {"version": 1, "exported_at": …, "items": [...]}, two-blank
// indentation, rows in the order given (the repository lists newest first). Each item carries
// "protected" after "pinned", so a restore does not turn protected entries into plain ones;
// readers skip members they do not know.
Result<std::string> clipboard_export_to_json(const std::vector<std::pair<int64_t, ClipboardItem>>& rows);
// The same with a given export time.
Result<std::string> clipboard_export_to_json(const std::vector<std::pair<int64_t, ClipboardItem>>& rows,
                                             UtcTime exported_at);

// Reads a document strictly: every required member exactly once, exact types, nothing but white
// space after the value, no byte-order mark. Accepts the envelope (as an object or as the array
// of its three values) or a bare array of items. "protected" may be missing (older files).
Result<std::vector<ExportItem>> clipboard_export_from_json(std::string_view text);

// "2026-03-01T12:00:05+00:00": UTC, fraction only when non-zero (3, 6 or 9 digits), never "Z".
std::string export_time(UtcTime t);

// ---- The encrypted backup file ---------------------------------------------------------------

// "MOXU", a format byte (1), a 16-byte salt, a 12-byte nonce, then the sealed document and tag.
inline constexpr size_t kBackupSaltSize = 16;
inline constexpr size_t kBackupNonceSize = 12;
inline constexpr size_t kBackupHeaderSize = 33;
inline constexpr size_t kBackupMinSize = 49;

// Argon2id (v0x13, 64 MiB, 3 passes, 1 lane) over the password's bytes as typed.
using BackupKey = WipedKey<32>;
Result<BackupKey> derive_backup_key(std::string_view password, std::span<const uint8_t, kBackupSaltSize> salt);

// The file's bytes for a document, with a new salt and nonce each time.
Result<std::vector<uint8_t>> seal_backup(std::string_view document, std::string_view password);

// The document inside a file. Checks in order, failing with: "Invalid backup file: too short",
// "Invalid backup file: unrecognised format", "Argon2 KDF: …", "Wrong password or corrupted
// file", "Invalid backup: content is not valid UTF-8". The format byte is not examined.
Result<WipedText> open_backup(std::span<const uint8_t> file, std::string_view password);

// ---- Files ----------------------------------------------------------------------------------------

// The file's text; fails when it cannot be read or is not valid UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// ---- The flows behind the settings window's buttons (no dialogs here) -------------------------

// What an import did. The user is told how many items the file held; `stored` says how many of
// them were added and how many were already present.
struct ImportReport {
    size_t items_read = 0;
    database::ImportResult stored;
};

enum class ImportFailure {
    read,            // the file could not be read: logged only
    format,          // not a backup / not a document: the invalid-file message
    wrong_password,  // authentication failed: the wrong-password message
    insert,          // the database refused: logged only
};

struct ImportOutcome {
    std::optional<ImportReport> report;  // set on success
    ImportFailure failure = ImportFailure::read;
    Error error;  // why, when there is no report

    // Localization key of the error message box, none for failures that are only logged.
    std::optional<std::string_view> message_key() const;
};

// How far an import has come, told from the thread that runs it: the step, and while the items
// are stored, how many of how many are done.
enum class ImportStep { reading, decrypting, storing };
using ImportProgress = std::function<void(ImportStep step, size_t done, size_t total)>;

// Writes the history as JSON to `target`; gives the number of rows written.
Result<size_t> export_json_backup_file(const database::ClipboardRepository& repo, const std::filesystem::path& target);

// Reads a JSON document and inserts its items.
ImportOutcome import_json_backup_file(const database::ClipboardRepository& repo, const std::filesystem::path& source,
                                      const ImportProgress& progress = {});

// Seals the history under the password and writes it to `target`; counts "backup_created" when
// `analytics` is given. Gives the number of rows exported. The password is the caller's to wipe.
Result<size_t> export_encrypted_backup_file(const database::ClipboardRepository& repo, const std::filesystem::path& target,
                                       std::string_view password, const database::AnalyticsRepository* analytics);
// The same for rows already read.
Result<size_t> write_encrypted_backup(const std::vector<database::ClipboardRow>& rows,
                                      const std::filesystem::path& target, std::string_view password,
                                      const database::AnalyticsRepository* analytics);

// Opens a backup file with the password and inserts its items; counts "backup_restored" when
// `analytics` is given.
ImportOutcome import_encrypted_backup_file(const database::ClipboardRepository& repo, const std::filesystem::path& source,
                                      std::string_view password, const database::AnalyticsRepository* analytics,
                                      const ImportProgress& progress = {});

}  // namespace moxu
