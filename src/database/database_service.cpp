#include "database/database_service.h"

#include <openssl/crypto.h>
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include "core/log.h"
#include "core/panic.h"
#include "database/schema.h"
#include "utils/data_folders.h"

namespace moxu::database {
namespace fs = std::filesystem;

// --- SharedConnection ----------------------------------------------------------------------

SharedConnection::Guard::Guard(SharedConnection& owner)
    : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
    if (owner_->poisoned_) panic("The database connection lock was poisoned by a failed holder");
}

SharedConnection::Guard::~Guard() {
    if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
}

// --- DatabaseService -------------------------------------------------------------------------

namespace {

std::uint64_t unix_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool is_key_mismatch(const Error& error) {
    if (error.has_native_code(SQLITE_NOTADB)) return true;
    for (const auto& message : error.chain()) {
        if (message.find("file is not a database") != std::string::npos) return true;
    }
    return false;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

// Never over an existing file: an earlier backup made in the same second must survive.
Status move_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return os_error(errno);
    return ok();
}

// R1 to R5: the database that does not open with this key goes aside with its log files, so
// the next open starts a fresh one. Committed transactions still in the "-wal" file belong to
// that database and travel with it.
// Returns where the old database went, nothing when it could not be moved.
std::optional<fs::path> put_unreadable_database_aside(const fs::path& db_path) {
    LOG_WARN(
        "⚠️  Database key mismatch (error 26) — the .dbkey file was probably regenerated while the database was "
        "encrypted with the old key.");
    fs::path backup = db_path;
    backup.replace_extension("db.unreadable." + std::to_string(unix_seconds()));
    auto moved = move_without_replacing(db_path, backup);
    if (moved) {
        LOG_WARN("📦 Unreadable database backed up to: {}", backup.string());
    } else {
        LOG_WARN("Could not back up unreadable database ({}): {}", backup.string(), moved.error().message());
    }
    LOG_WARN("🆕 Creating a fresh database with the current key. Restore the matching .dbkey backup to recover old data.");
    if (!moved) return std::nullopt;  // the old file is still in place, so its log files still belong to it
    for (std::string_view suffix : {"-wal", "-shm"}) {
        fs::path log_file = with_suffix(db_path, suffix);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(log_file, ec))) continue;
        fs::path log_backup = with_suffix(backup, suffix);
        if (auto st = move_without_replacing(log_file, log_backup); !st) {
            // Left in place, the old log would be replayed into the fresh database.
            LOG_WARN("Could not move {} beside the backup ({}); removing it", log_file.string(), st.error().message());
            fs::remove(log_file, ec);
        }
    }
    return backup;
}

}  // namespace

std::optional<fs::path> DatabaseService::default_data_folder() { return roaming_data_folder(); }

Result<Connection> DatabaseService::open_encrypted_connection(const fs::path& path, std::string_view key) {
    // C1. The program's own lock serialises access, so SQLite's mutex is not wanted.
    auto opened = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                             SQLITE_OPEN_NOMUTEX);
    if (!opened) return std::move(opened).error().context("Failed to open database");
    Connection conn = std::move(*opened);
    if (auto st = conn.set_busy_timeout(5000); !st) return std::move(st).error().context("Failed to open database");

    // C2. A raw key: no key derivation.
    std::string pragma = "PRAGMA key = \"x'";
    pragma.append(key);
    pragma.append("'\";");
    auto keyed = conn.execute_batch(pragma);
    OPENSSL_cleanse(pragma.data(), pragma.size());
    if (!keyed) return std::move(keyed).error().context("Failed to set encryption key");
    // SQLCipher writes its own errors (a wrong key's HMAC failures) to stderr; we report the
    // failure through our own chain instead. Set after keying, or initialisation resets it.
    (void)conn.execute_batch("PRAGMA cipher_log_level = NONE;");

    // C3. A plain SQLite library answers no row.
    auto version = conn.query_row("PRAGMA cipher_version", [](const Statement& row) { return row.column_text(0); });
    if (!version) return std::move(version).error().context("SQLCipher not available - database encryption failed");
    if (!*version) {
        return Error("Query returned no rows").context("SQLCipher not available - database encryption failed");
    }
    LOG_INFO("🔒 SQLCipher version: {}", **version);

    // C5.
    if (auto st = conn.execute_batch("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"); !st) {
        return std::move(st).error().context("Failed to configure database");
    }
    return conn;
}

Result<DatabaseService> DatabaseService::open(std::optional<fs::path> path) {
    DatabaseOptions options;
    options.data_folder = default_data_folder();
    options.db_path = std::move(path);
    return open_with(std::move(options));
}

Result<DatabaseService> DatabaseService::open_with(DatabaseOptions options) {
    fs::path db_path = options.db_path             ? *options.db_path
                       : options.data_folder ? *options.data_folder / std::string(kDatabaseFileName)
                                             : fs::path(std::string(kDatabaseFileName));
    LOG_INFO("💾 Opening encrypted database: {}", db_path.string());

    if (db_path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(db_path.parent_path(), ec);
        if (ec) return Error(ec.message(), ec.value()).context("Failed to create database directory");
    }

    auto protector = options.protector;
    if (!protector) {
        protector = platform::user_data_protection({.fallback_folder = options.data_folder.value_or(fs::path())});
    }
    auto key_manager = security::KeyManager::create(options.data_folder, protector, options.key_options);
    if (!key_manager) return std::move(key_manager).error().context("Failed to initialize KeyManager");
    LOG_DEBUG("KeyManager initialized");
    const std::string& key = (*key_manager)->key();

    auto opened = open_encrypted_connection(db_path, key);
    std::optional<fs::path> unreadable_backup;
    if (!opened) {
        if (!is_key_mismatch(opened.error())) return std::move(opened).error();
        unreadable_backup = put_unreadable_database_aside(db_path);
        opened = open_encrypted_connection(db_path, key);
        if (!opened) {
            return std::move(opened).error().context("Failed to open fresh database after key-mismatch recovery");
        }
    }

    auto connection = std::make_shared<SharedConnection>(std::move(*opened));
    LOG_DEBUG("📋 Initializing database schema...");
    {
        auto conn = connection->lock();
        if (auto st = conn->execute_batch(kSchemaScript); !st) {
            return std::move(st).error().context("Failed to execute schema");
        }
        MOXU_TRY_ASSIGN(bool added, migrate_protected_column(*conn));
        if (added) LOG_INFO("✅ Migration: added 'protected' column to clipboard_history");
        LOG_DEBUG("✅ Schema initialized");
    }
    LOG_INFO("✅ Encrypted database initialized");
    DatabaseService service(std::move(db_path), std::move(connection), std::move(*key_manager));
    service.unreadable_backup_ = std::move(unreadable_backup);
    return service;
}

}  // namespace moxu::database
