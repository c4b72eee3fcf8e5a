// The encrypted database on real SQLCipher files in a temporary home: first start, reopening,
// key-mismatch recovery, schema and migration, constraints, and the failures that stop a start.

#include "database/database_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/panic.h"
#include "database/schema.h"
#include "security/key_manager.h"
#include "support/error_chain.h"
#include "support/temp_home.h"

namespace moxu::database {
namespace {
namespace fs = std::filesystem;

// Searched for in raw file bytes, so it has to be a text that would not turn up there by chance.
constexpr const char* kMarker = "MARKER-secret-clipboard-text-7f3a";

// A directory iterator gives no fixed order, so the result is sorted. Callers rely on this: a
// backup's own path is a prefix of its "-shm" and "-wal" companions and therefore comes first,
// with "-shm" before "-wal".
std::vector<fs::path> files_starting_with(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Maps each file name to its bytes, so comparing two snapshots with == shows added, removed and
// changed files at once.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out[entry.path().filename().string()] = test::read_file(entry.path());
    return out;
}

// Keeps the order in which the messages were logged, so a test can compare a whole sequence. The
// module is matched by its end only.
std::vector<std::string> messages_from(const log::Capture& logs, log::Level level, std::string_view module_suffix) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.level == level && r.module.ends_with(module_suffix)) out.push_back(r.message);
    }
    return out;
}

using test::expect_chain_ends_with;

// Hands a failed insert back instead of asserting, because the constraint test needs to look at
// the error. The size stored is the number of bytes, and columns not named here take their
// defaults.
Status insert_clip(Connection& conn, std::string_view content, std::int64_t created_at) {
    auto r = conn.execute("INSERT INTO clipboard_history (content, created_at, size) VALUES (?1, ?2, ?3)", content,
                          created_at, content.size());
    if (!r) return std::move(r).error();
    return ok();
}

// Gives each test its own temporary home and the paths where the service puts its files by
// default. The bus address points at a socket path inside that home, and it has to be set before a
// test calls open().
class DatabaseServiceTest : public ::testing::Test {
protected:
    DatabaseServiceTest() : folder_(home_.data_home() / "moxu-notes-tray"), db_path_(folder_ / "moxu.db") {
        // No Secret Service here: the protector keeps its key in the data folder.
        home_.env().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string());
    }

    // Must stay the first member: members are initialised in the order of declaration, and folder_
    // is computed from home_, then db_path_ from folder_.
    test::TempHome home_;
    fs::path folder_;
    fs::path db_path_;
};

TEST_F(DatabaseServiceTest, FirstStartCreatesAnEncryptedDatabaseThatTheNextStartReads) {
    log::Capture logs;
    {
        auto db = DatabaseService::open();
        ASSERT_TRUE(db) << db.error().render();
        EXPECT_EQ(db->db_path(), db_path_);
        // The lock is held to the end of this block, and as conn is declared after db it is
        // released before the service goes away. The files are checked once with the database open
        // and again after it has closed.
        auto conn = db->connection()->lock();
        auto version = conn->query_row("PRAGMA cipher_version", [](const Statement& r) { return r.column_text(0); });
        // query_row wraps an optional in a result: the first test covers a failed query, the
        // second a query that gave no row.
        ASSERT_TRUE(version && *version);
        EXPECT_TRUE((*version)->starts_with("4.")) << **version;
        ASSERT_TRUE(insert_clip(*conn, kMarker, 1000));

        // While the connection is open the rows may sit in the write-ahead log: nothing in the
        // folder may show them.
        for (const auto& [name, content] : folder_contents(folder_)) {
            EXPECT_EQ(content.find(kMarker), std::string::npos) << name;
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field, leaving the permissions
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder_ / ".dbkey").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(test::read_file(folder_ / ".dbkey").starts_with("DPAPI:"));

    const std::string on_disk = test::read_file(db_path_);
    ASSERT_FALSE(on_disk.empty());
    // An unencrypted SQLite file begins with these 16 bytes. The length is given because the last
    // of them is a zero byte, at which a string built from the bare literal would stop.
    EXPECT_FALSE(on_disk.starts_with(std::string("SQLite format 3\0", 16)));
    EXPECT_EQ(on_disk.find(kMarker), std::string::npos);
    {
        // Opening without a key succeeds, since SQLite does not read the file until it is needed.
        // The first query has to read the header, finds no valid database there and fails with
        // SQLITE_NOTADB.
        auto plain = Connection::open(db_path_, SQLITE_OPEN_READONLY);
        ASSERT_TRUE(plain);
        auto read = plain->execute_batch("SELECT count(*) FROM sqlite_master;");
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().has_native_code(SQLITE_NOTADB)) << read.error().render();
    }

    auto again = DatabaseService::open();
    ASSERT_TRUE(again) << again.error().render();
    // The temporary returned by lock() lives until the end of this statement, so the query runs
    // under the lock and the lock is free again afterwards.
    auto rows = again->connection()->lock()->query_all(
        "SELECT content, created_at, protected FROM clipboard_history",
        [](const Statement& r) { return std::tuple(r.get<std::string>(0), r.get<std::int64_t>(1), r.get<bool>(2)); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<std::tuple<std::string, std::int64_t, bool>>{{kMarker, 1000, false}}));

    // Two starts went through the service, so each message is expected twice. The plain connection
    // in between bypasses the service and adds none.
    EXPECT_EQ(logs.count(log::Level::info, "💾 Opening encrypted database: " + db_path_.string()), 2u);
    EXPECT_EQ(logs.count_containing(log::Level::info, "🔒 SQLCipher version: 4."), 2u);
    EXPECT_EQ(logs.count(log::Level::info, "✅ Encrypted database initialized"), 2u);
}

TEST_F(DatabaseServiceTest, ADatabaseMadeWithAnotherKeyIsMovedAsideWithItsLogAndAFreshOneOpens) {
    std::string old_key;
    {
        auto db = DatabaseService::open();
        ASSERT_TRUE(db) << db.error().render();
        old_key = db->key_manager()->key();
    }
    // Another holder of the old database keeps committed rows in its write-ahead log. (With no
    // other holder, SQLite folds the log into the file when the mismatched connection closes.)
    auto holder = DatabaseService::open_encrypted_connection(db_path_, old_key);
    ASSERT_TRUE(holder);
    // Turns off the automatic checkpoint, which could otherwise copy the log into the main file
    // after a commit. The row inserted next therefore stays in the "-wal" file alone, and the rest
    // of the test depends on that.
    ASSERT_TRUE(holder->execute_batch("PRAGMA wal_autocheckpoint = 0;"));
    ASSERT_TRUE(holder->execute("INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)", "only-in-wal",
                                "kept", 7));
    const std::string old_wal = test::read_file(db_path_.string() + "-wal");
    ASSERT_FALSE(old_wal.empty());
    // The key file became unusable, so the key manager makes a new key.
    test::write_file(folder_ / ".dbkey", std::string(63, 'a'));

    // Starts after the first open, so only messages from the recovery are captured.
    log::Capture logs;
    auto proof = home_.path() / "proof";
    fs::create_directories(proof);
    fs::path backup;
    {
        auto db = DatabaseService::open();
        ASSERT_TRUE(db) << db.error().render();
        EXPECT_NE(db->key_manager()->key(), old_key);
        auto count = db->connection()->lock()->query_row("SELECT count(*) FROM settings",
                                                         [](const Statement& r) { return r.column_int64(0); });
        ASSERT_TRUE(count && *count);
        // The row of the old database must not show up: this is a new, empty database under the
        // usual path.
        EXPECT_EQ(**count, 0);

        auto backups = files_starting_with(folder_, "moxu.db.unreadable.");
        // The database and both of its companions have to move together. A log left behind would
        // lie next to the fresh database under the name SQLite looks for.
        ASSERT_EQ(backups.size(), 3u);
        backup = backups[0];
        EXPECT_EQ(backups[1], fs::path(backup.string() + "-shm"));
        EXPECT_EQ(backups[2], fs::path(backup.string() + "-wal"));
        // Equal bytes show that the log was moved as it was, neither folded into the database nor
        // emptied.
        EXPECT_EQ(test::read_file(backups[2]), old_wal);
        // What a user would restore: the three files as they lie now.
        for (const auto& file : backups) {
            // Swaps the long backup name for "old.db" and keeps what follows it, so the backup's
            // "-wal" file becomes "old.db-wal". SQLite finds a log only by the database name plus
            // that suffix.
            fs::copy_file(file, proof / ("old.db" + file.string().substr(backup.string().size())));
        }
    }
    EXPECT_EQ(messages_from(logs, log::Level::warn, "database_service"),
              (std::vector<std::string>{
                  "⚠️  Database key mismatch (error 26) — the .dbkey file was probably regenerated while the database "
                  "was encrypted with the old key.",
                  "📦 Unreadable database backed up to: " + backup.string(),
                  "🆕 Creating a fresh database with the current key. Restore the matching .dbkey backup to recover old "
                  "data."}));
    // Assigning a failure destroys the connection held in the result, which closes it. The copies
    // in proof were made before, so whatever this close does to the moved files cannot change
    // them.
    holder = fail("closed");

    // The restored files with the old key give back everything, including what was only in the log.
    auto old = DatabaseService::open_encrypted_connection(proof / "old.db", old_key);
    ASSERT_TRUE(old) << old.error().render();
    auto value = old->query_row("SELECT value FROM settings WHERE key = ?1",
                                [](const Statement& r) { return r.get<std::string>(0); }, "only-in-wal");
    ASSERT_TRUE(value) << value.error().render();
    // The optional on the right matters: it expects a row that exists and holds "kept", not merely
    // a query that ran.
    EXPECT_EQ(*value, std::optional<std::string>("kept"));

    // Those rows were in the log alone: without it the old file does not have them.
    fs::create_directories(proof / "alone");
    // The connection in old must still be open at this copy. Closing the last connection would
    // fold the log into old.db, and the copy would then contain the row that it is meant to lack.
    fs::copy_file(proof / "old.db", proof / "alone" / "old.db");
    auto alone = DatabaseService::open_encrypted_connection(proof / "alone" / "old.db", old_key);
    ASSERT_TRUE(alone) << alone.error().render();
    auto missing = alone->query_row("SELECT value FROM settings WHERE key = ?1",
                                    [](const Statement& r) { return r.get<std::string>(0); }, "only-in-wal");
    ASSERT_TRUE(missing);
    // The query itself succeeds and finds no row, which shows that the old key fits this file and
    // that only the log is absent.
    EXPECT_FALSE(missing->has_value());
}

TEST_F(DatabaseServiceTest, EveryFileAndFolderMadeIsPrivateWhateverTheUmask) {
    // With a mask of 0 nothing is taken away from the modes a program asks for, so the private
    // modes below must come from the service's own code. The mask belongs to the whole process and
    // is put back before the folders are checked.
    const mode_t old_mask = ::umask(0);
    {
        auto db = DatabaseService::open();
        ASSERT_TRUE(db) << db.error().render();
        ASSERT_TRUE(insert_clip(*db->connection()->lock(), "x", 1));
        // With the connection open, the log files exist too.
        for (const char* name : {"moxu.db", "moxu.db-wal", "moxu.db-shm", ".dbkey"}) {
            struct stat st {};
            ASSERT_EQ(::stat((folder_ / name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
    }
    ::umask(old_mask);
    // The data folder and the base folders the program had to make.
    for (fs::path p = folder_; p != home_.path(); p = p.parent_path()) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
}

TEST_F(DatabaseServiceTest, RecoveryWorksWhereTheFileSystemRefusesTheNoReplaceFlag) {
    {
        auto db = DatabaseService::open();
        ASSERT_TRUE(db);
    }
    // Read after the block above has closed the database, so no open connection can still change
    // the file and its bytes can be compared with the backup later.
    const std::string old_db = test::read_file(db_path_);
    test::write_file(folder_ / ".dbkey", std::string(63, 'a'));
    // Imitates a file system without support for the flag: as with the real system call, the
    // result is -1 and errno holds EINVAL.
    const auto refuse = [](const char*, const char*) {
        errno = EINVAL;
        return -1;
    };
    // The rename function is a replaceable pointer shared by the whole process. It is swapped for
    // this one open() and restored before the first assertion, so a failing assertion cannot leave
    // the refusing version in place for later tests.
    detail::rename_noreplace = refuse;
    auto db = DatabaseService::open();
    detail::rename_noreplace = detail::rename_noreplace_syscall;
    ASSERT_TRUE(db) << db.error().render();
    auto backups = files_starting_with(folder_, "moxu.db.unreadable.");
    ASSERT_FALSE(backups.empty());
    // Although the first way of renaming was refused, the old file must arrive whole under its
    // backup name. Index 0 is the database itself because the list is sorted.
    EXPECT_EQ(test::read_file(backups[0]), old_db);
    EXPECT_TRUE(fs::exists(db_path_));
}

TEST_F(DatabaseServiceTest, RunningTheSchemaAgainChangesNothingAndKeepsTheFirstMetadata) {
    // Together with a second clock reading after the open, this brackets the created_at value, so
    // the test needs no fake clock.
    const auto before_open = std::time(nullptr);
    std::vector<std::vector<std::string>> schema_before;
    // The SQL text of each object is read as well, so a table rebuilt under the same name with
    // other columns would show. Ordering by name makes two readings comparable.
    auto read_schema = [](Connection& conn) {
        return conn.query_all("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name", [](const Statement& r) {
            return std::vector<std::string>{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3)};
        });
    };
    auto metadata = [](Connection& conn) {
        return conn.query_all("SELECT key, value FROM db_metadata ORDER BY key", [](const Statement& r) {
            return std::pair(r.column_text(0), r.column_text(1));
        });
    };
    {
        auto db = DatabaseService::open();
        ASSERT_TRUE(db);
        auto conn = db->connection()->lock();
        auto rows = metadata(*conn);
        ASSERT_TRUE(rows);
        // The rows are addressed by position below, which works because the query sorts by key:
        // app_version, created_at, schema_version.
        ASSERT_EQ(rows->size(), 3u);
        EXPECT_EQ((*rows)[0].first, "app_version");
        EXPECT_EQ((*rows)[0].second, "2.0.0");
        EXPECT_EQ((*rows)[1].first, "created_at");
        auto created = std::stoll((*rows)[1].second);
        EXPECT_GE(created, before_open);
        EXPECT_LE(created, std::time(nullptr));
        EXPECT_EQ((*rows)[2], std::pair(std::string("schema_version"), std::string("4")));
        // Mark the first value so a rewrite would show.
        ASSERT_TRUE(conn->execute("UPDATE db_metadata SET value = ?1 WHERE key = 'created_at'", "12345"));
        auto schema = read_schema(*conn);
        ASSERT_TRUE(schema);
        schema_before = *schema;
        // 8 tables + sqlite_sequence, 11 indexes, 6 automatic indexes of keys and UNIQUE.
        EXPECT_EQ(schema_before.size(), 9u + 11u + 6u);
        // Running the script by hand again on the live connection is harmless as well.
        ASSERT_TRUE(conn->execute_batch(kSchemaScript));
    }
    auto db = DatabaseService::open();
    ASSERT_TRUE(db);
    auto conn = db->connection()->lock();
    auto rows = metadata(*conn);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    // The planted value survives the second start, so a start fills in missing metadata but does
    // not overwrite what is there.
    EXPECT_EQ((*rows)[1].second, "12345");
    EXPECT_EQ(read_schema(*conn).value(), schema_before);
}

TEST_F(DatabaseServiceTest, AClipboardTableFromBeforeTheProtectedColumnGainsItWithZero) {
    // The key is made first, in the same folder and with the same kind of protector that open()
    // uses later. The service then finds this key and can read the hand-made database instead of
    // treating it as a mismatch.
    auto key = security::KeyManager::create(folder_, platform::user_data_protection({.fallback_folder = folder_}));
    ASSERT_TRUE(key);
    {
        auto conn = DatabaseService::open_encrypted_connection(db_path_, (*key)->key());
        ASSERT_TRUE(conn);
        // The table has no protected column, and one of its two rows is pinned, so the test can
        // tell whether existing values survive the migration.
        ASSERT_TRUE(conn->execute_batch(R"SQL(
            CREATE TABLE clipboard_history (
                id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL,
                content_type TEXT NOT NULL DEFAULT 'text', source TEXT NOT NULL DEFAULT 'Windows',
                from_android BOOLEAN NOT NULL DEFAULT 0, created_at INTEGER NOT NULL,
                pinned BOOLEAN NOT NULL DEFAULT 0, tags TEXT, size INTEGER NOT NULL DEFAULT 0,
                UNIQUE(content, created_at));
            INSERT INTO clipboard_history (content, created_at, pinned) VALUES ('a', 1, 1), ('b', 2, 0);
        )SQL"));
    }
    log::Capture logs;
    const std::string migrated = "✅ Migration: added 'protected' column to clipboard_history";
    {
        auto db = DatabaseService::open();
        ASSERT_TRUE(db) << db.error().render();
        auto rows = db->connection()->lock()->query_all(
            "SELECT content, pinned, protected FROM clipboard_history ORDER BY id",
            [](const Statement& r) { return std::tuple(r.column_text(0), r.get<int>(1), r.get<int>(2)); });
        ASSERT_TRUE(rows);
        // Both rows keep their text and pin state, and the new column reads 0 for each.
        EXPECT_EQ(*rows, (std::vector<std::tuple<std::string, int, int>>{{"a", 1, 0}, {"b", 0, 0}}));
    }
    EXPECT_EQ(logs.count(log::Level::info, migrated), 1u);
    // Opens and closes the service within one statement. The count after it is still 1, so a
    // second start sees the column and leaves the table alone.
    ASSERT_TRUE(DatabaseService::open());
    EXPECT_EQ(logs.count(log::Level::info, migrated), 1u);
}

TEST_F(DatabaseServiceTest, ForeignKeysAndTheSameTextInOneSecondAreRefused) {
    auto db = DatabaseService::open();
    ASSERT_TRUE(db);
    auto conn = db->connection()->lock();

    // No known_devices row has the id "ghost". SQLite normally leaves foreign keys unchecked
    // unless a connection turns them on, so the refusal also shows that the service's connection
    // does so.
    auto orphan = conn->execute("INSERT INTO connection_log (device_id, connected_at) VALUES (?1, ?2)", "ghost", 1);
    ASSERT_FALSE(orphan);
    EXPECT_TRUE(orphan.error().has_native_code(SQLITE_CONSTRAINT));
    EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");

    // The parameter ?5 is bound once and used twice, so both the first and the last connection
    // time become 10.
    ASSERT_TRUE(conn->execute("INSERT INTO known_devices (device_id, device_name, android_version, app_version, "
                              "first_connected_at, last_connected_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                              "phone", "Pixel", "14", "2.0", 10));
    ASSERT_TRUE(conn->execute("INSERT INTO connection_log (device_id, connected_at) VALUES (?1, ?2)", "phone", 11));

    // The uniqueness rule covers text and second together: "same" at 5 and at 6 are two rows,
    // while a second "same" at 5 is refused.
    ASSERT_TRUE(insert_clip(*conn, "same", 5));
    ASSERT_TRUE(insert_clip(*conn, "same", 6));
    auto twice = insert_clip(*conn, "same", 5);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().has_native_code(SQLITE_CONSTRAINT));
    EXPECT_EQ(twice.error().message(), "UNIQUE constraint failed: clipboard_history.content, clipboard_history.created_at");
}

TEST_F(DatabaseServiceTest, AKeyFileThatDoesNotOpenStopsTheStartWithEveryFileUntouched) {
    // Another user's protected key file in a folder whose own protector has a different key.
    auto other = platform::user_data_protection({.fallback_folder = home_.path() / "other-user"});
    ASSERT_TRUE(security::KeyManager::create(home_.path() / "other-user", other));
    fs::create_directories(folder_);
    // This call is made for its side effect: the protector creates its own key in the folder. With
    // that done before the snapshot, the start has no reason of its own to add a key file later.
    ASSERT_TRUE(platform::user_data_protection({.fallback_folder = folder_})->protect(std::vector<std::uint8_t>{1}));
    fs::copy_file(home_.path() / "other-user" / ".dbkey", folder_ / ".dbkey");
    auto before = folder_contents(folder_);

    auto db = DatabaseService::open();
    ASSERT_FALSE(db);
    // The causes are listed from the innermost outwards, so the last text is the context added by
    // the service itself.
    expect_chain_ends_with(db.error(), {"CryptUnprotectData failed — wrong user/machine or corrupted blob",
                                        "DPAPI key file: decryption failed (wrong user/machine?)",
                                        "Failed to load existing encryption key", "Failed to initialize KeyManager"});
    // A key that cannot be read must not be replaced: a new one would make an existing database
    // unreadable. No database may appear either.
    EXPECT_EQ(folder_contents(folder_), before);
}

// Fails in both directions, so a key manager using it can neither store a new key nor read an old
// one.
class RefusingProtector : public platform::DataProtection {
public:
    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t>) override { return fail("refused"); }
    Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t>) override { return fail("refused"); }
};

TEST_F(DatabaseServiceTest, StartFailuresCarryTheirContexts) {
    {
        DatabaseOptions options;
        options.data_folder = folder_;
        options.protector = std::make_shared<RefusingProtector>();
        auto db = DatabaseService::open_with(std::move(options));
        ASSERT_FALSE(db);
        expect_chain_ends_with(db.error(),
                               {"CryptProtectData failed", "DPAPI protect failed", "Failed to initialize KeyManager"});
        // The start stops before it leaves anything on disk: no key in unprotected form, and no
        // database whose key was never saved.
        EXPECT_FALSE(fs::exists(folder_ / ".dbkey"));
        EXPECT_FALSE(fs::exists(db_path_));
    }
    {
        // With HOME empty and XDG_DATA_HOME unset there is nothing left from which to work out the
        // data folder.
        home_.env().set("HOME", "");
        home_.env().unset("XDG_DATA_HOME");
        auto db = DatabaseService::open();
        ASSERT_FALSE(db);
        // chain() runs from the outermost context to the root cause, the reverse of the lists
        // given to expect_chain_ends_with.
        EXPECT_EQ(db.error().chain(),
                  (std::vector<std::string>{"Failed to initialize KeyManager", "Failed to get user data directory"}));
    }
    {
        test::write_file(home_.path() / "a-file", "x");
        DatabaseOptions options;
        options.data_folder = folder_;
        // A regular file stands in the middle of this path, so the folder "sub" cannot be created.
        // HOME is still empty from the block above, which is why the data folder is given
        // explicitly.
        options.db_path = home_.path() / "a-file" / "sub" / "moxu.db";
        auto db = DatabaseService::open_with(std::move(options));
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message(), "Failed to create database directory");
    }
}

TEST_F(DatabaseServiceTest, AnExplicitPathKeepsTheKeyFileInTheDataFolder) {
    auto elsewhere = home_.path() / "elsewhere" / "custom.db";
    auto db = DatabaseService::open(elsewhere);
    ASSERT_TRUE(db) << db.error().render();
    EXPECT_EQ(db->db_path(), elsewhere);
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(folder_ / ".dbkey"));
    // The explicit path moves the database only; nothing is created at the default place.
    EXPECT_FALSE(fs::exists(db_path_));
}

TEST_F(DatabaseServiceTest, TheSharedConnectionSerialisesEveryHolder) {
    auto db = DatabaseService::open();
    ASSERT_TRUE(db);
    ConnectionHandle handle = db->connection();
    // 8 threads with 100 rows each must give 800 rows. The keys contain thread and index, such as
    // "k3-17", so no insert can collide and a lower count means a lost write.
    constexpr int kThreads = 8, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The handle is captured by value, so each thread owns a share of the same connection.
        threads.emplace_back([handle, t] {
            for (int i = 0; i < kEach; ++i) {
                auto conn = handle->lock();
                // One SQLite connection cannot begin a second transaction inside an open one, so
                // the lock must cover everything from begin to commit. As tx is declared after
                // conn, it is also destroyed first, while the lock is still held.
                auto tx = conn->transaction();
                ASSERT_TRUE(tx);
                ASSERT_TRUE(conn->execute("INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)",
                                          "k" + std::to_string(t) + "-" + std::to_string(i), "v", i));
                ASSERT_TRUE(tx->commit());
            }
        });
    }
    for (auto& th : threads) th.join();
    // with() is the other way to reach the connection: it passes it to the callback and returns
    // what the callback returns.
    auto count = handle->with([](Connection& conn) {
        return conn.query_row("SELECT count(*) FROM settings", [](const Statement& r) { return r.column_int64(0); });
    });
    ASSERT_TRUE(count && *count);
    EXPECT_EQ(**count, kThreads * kEach);

    // The repositories keep the connection alive after the service is gone.
    db = fail("released");
    EXPECT_TRUE(handle->lock()->execute("DELETE FROM settings"));
}

TEST_F(DatabaseServiceTest, AHolderUnwoundByAnExceptionPoisonsTheLock) {
    auto db = DatabaseService::open();
    ASSERT_TRUE(db);
    auto handle = db->connection();
    // The guard conn is destroyed while the exception unwinds, and that marks the lock as
    // poisoned. A holder stopped midway may have left work half done, so the next lock() panics
    // instead of handing out the connection.
    EXPECT_THROW(
        {
            auto conn = handle->lock();
            throw std::runtime_error("a repository bug");
        },
        std::runtime_error);
    EXPECT_THROW((void)handle->lock(), Panic);
}

}  // namespace
}  // namespace moxu::database
