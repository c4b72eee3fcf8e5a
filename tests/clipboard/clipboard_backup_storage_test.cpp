// The export, the backups and their imports against a real encrypted database.
#include <gtest/gtest.h>

#include "core/log.h"
#include "database/analytics_repository.h"
#include "database/clipboard_repo.h"
#include "database/repository_fixture.h"
#include "database/schema.h"
#include "clipboard/clipboard_export_service.h"

namespace moxu {
namespace {

using database::ImportResult;

// Adds the analytics tables and a temporary folder to the database fixture. The tests follow one
// pattern: fill the history, export it, empty the table, import the file and compare rows and
// counters.
class ClipboardBackupTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        // The lock is held until the end of SetUp and released before a test body uses the same
        // connection through a repository.
        auto conn = connection_->lock();
        ASSERT_TRUE(database::create_analytics_tables(*conn));
    }

    // Each call builds a new repository on the shared connection, so all of them see the same rows
    // and no state is carried from one call to the next.
    database::ClipboardRepository repo() const { return database::ClipboardRepository(connection_); }
    database::AnalyticsRepository analytics() const { return database::AnalyticsRepository(connection_); }

    // The time and the flags are set after create(), so the tests do not depend on the clock. A
    // failed assertion marks the test as failed but leaves only this helper, not the calling test.
    void store(const std::string& text, const std::string& source, int64_t at, bool pinned, bool is_protected) {
        ClipboardItem i = ClipboardItem::create(text, source);
        i.created_at = at;
        i.pinned = pinned;
        i.is_protected = is_protected;
        auto id = repo().save(i);
        ASSERT_TRUE(id) << id.error().render();
    }

    // The four rows cover every combination of pinned and protected, three sources, and a text
    // with an emoji and a line break, so a field lost on the way through a file shows up in the
    // comparison.
    void fill_history() {
        store("plain entry", "Windows", 1700000000, false, false);
        store("emoji 😀 and a\nline break", "Android", 1700000100, true, false);
        store("s3cr3t password", "OCR", 1700000200, false, true);
        store("pinned and protected", "Windows", 1700000300, true, true);
    }

    // Leaves out the database id, as the rows are compared across a delete and a new insert. All
    // the fields listed here take part in the defaulted comparison.
    struct Row {
        std::string text, source;
        int64_t created_at;
        bool pinned, is_protected, from_android;
        bool operator==(const Row&) const = default;
    };
    // Keeps the order of list_all(), so comparing two histories checks the order as well. The text
    // is dereferenced without a test because the rows stored here all have one.
    std::vector<Row> history() const {
        auto all = repo().list_all();
        EXPECT_TRUE(all) << all.error().render();
        std::vector<Row> out;
        if (!all) return out;
        for (const auto& [id, i] : *all)
            out.push_back({*i.text_content, i.source, i.created_at, i.pinned, i.is_protected, i.from_android});
        return out;
    }

    // The value is wrapped twice: the outer layer tells whether the query worked, the inner one
    // whether the counter exists. A counter that was never written reads as 0.
    int64_t counter(const std::string& name) const {
        auto v = analytics().counter(name);
        EXPECT_TRUE(v);
        return v && *v ? **v : 0;
    }

    test::TempDir files_;
};

TEST_F(ClipboardBackupTest, JsonExportThenImportIntoAnEmptyHistoryKeepsEverything) {
    fill_history();
    const auto before = history();
    const auto path = files_ / "history.json";
    auto exported = export_json_backup_file(repo(), path);
    ASSERT_TRUE(exported) << exported.error().render();
    EXPECT_EQ(*exported, 4u);

    // Emptied so that the import has to bring back every row. Without this the comparison would
    // pass on the old rows alone.
    exec("DELETE FROM clipboard_history");
    ImportOutcome first = import_json_backup_file(repo(), path);
    ASSERT_TRUE(first.report) << first.error.render();
    EXPECT_EQ(first.report->items_read, 4u);
    EXPECT_EQ(first.report->stored, (ImportResult{4, 0, 0}));
    EXPECT_EQ(history(), before);

    ImportOutcome second = import_json_backup_file(repo(), path);
    ASSERT_TRUE(second.report);
    EXPECT_EQ(second.report->items_read, 4u);
    // The same four entries are read again, but they are already in the table, so they move from
    // the first count to the second and the history stays as it was.
    EXPECT_EQ(second.report->stored, (ImportResult{0, 4, 0}));
    EXPECT_EQ(history(), before);
}

TEST_F(ClipboardBackupTest, JsonImportFailuresAndTheirMessages) {
    log::Capture logs;
    ImportOutcome missing = import_json_backup_file(repo(), files_ / "missing.json");
    EXPECT_FALSE(missing.report);
    EXPECT_EQ(missing.failure, ImportFailure::read);
    // An unreadable file has no message key; the caller gets only the failure kind and the error.
    EXPECT_FALSE(missing.message_key());
    EXPECT_EQ(logs.count_containing(log::Level::error, "Failed to read JSON file: "), 1u);

    // The lone byte E9 followed by a bracket is not valid UTF-8, so the file fails while being
    // read and never reaches the JSON parser.
    test::write_file(files_ / "latin1.json", "[\xE9]");
    EXPECT_EQ(import_json_backup_file(repo(), files_ / "latin1.json").failure, ImportFailure::read);

    // The byte-order mark is valid UTF-8, so this file passes the reading step and is rejected by
    // the parser instead. That is why the failure is format, and why just one parse error has been
    // logged so far.
    test::write_file(files_ / "bom.json", "\xEF\xBB\xBF[]");
    ImportOutcome bom = import_json_backup_file(repo(), files_ / "bom.json");
    EXPECT_EQ(bom.failure, ImportFailure::format);
    EXPECT_EQ(bom.message_key(), "settings.backup_import_error_format");
    EXPECT_EQ(logs.count_containing(log::Level::error, "JSON parse error: "), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clipboard_history"), 0);

    // A damaged file whose entry text runs up to the bad byte: the log names the place and the
    // fault, never the text.
    const std::string secret = "SECRET" + std::string(5000, 'x');
    // A raw control character is not allowed inside a JSON string, so the parser fails right after
    // the 5006 bytes of text.
    test::write_file(files_ / "damaged.json", "[\"" + secret + "\x01");
    ImportOutcome damaged = import_json_backup_file(repo(), files_ / "damaged.json");
    EXPECT_EQ(damaged.failure, ImportFailure::format);
    // The capture spans the whole test, so this count includes the parse error of the file with
    // the byte-order mark.
    EXPECT_EQ(logs.count_containing(log::Level::error, "JSON parse error: "), 2u);
    EXPECT_FALSE(logs.contains("SECRET"));
    // Checked apart from the word at the start, because an excerpt taken just before the bad byte
    // would show only the run of x.
    EXPECT_FALSE(logs.contains("xxxxxxxx"));
}

TEST_F(ClipboardBackupTest, EncryptedBackupRoundTripAndCounters) {
    fill_history();
    const auto before = history();
    const auto path = files_ / "clipboard.moxubackup";
    const auto analytics_repo = analytics();
    // The analytics repository is passed as a pointer and may be null, in which case the export
    // works the same but is not counted.
    auto exported = export_encrypted_backup_file(repo(), path, "open sesame", &analytics_repo);
    ASSERT_TRUE(exported) << exported.error().render();
    EXPECT_EQ(*exported, 4u);
    EXPECT_EQ(counter("backup_created"), 1);
    const std::string file = test::read_file(path);
    EXPECT_EQ(file.substr(0, 4), "MOXU");
    // The file must not show any stored text in clear, whether the entry is protected or not, so
    // one of each is searched for.
    EXPECT_EQ(file.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(file.find("plain entry"), std::string::npos);

    // Two exports of the same history differ everywhere past the format byte.
    const auto again = files_ / "again.moxubackup";
    ASSERT_TRUE(export_encrypted_backup_file(repo(), again, "open sesame", nullptr));
    // Offset 5 skips the four bytes of "MOXU" and the one format byte.
    EXPECT_NE(test::read_file(again).substr(5), file.substr(5));
    EXPECT_EQ(counter("backup_created"), 1);  // no analytics given, nothing counted

    exec("DELETE FROM clipboard_history");
    ImportOutcome restored = import_encrypted_backup_file(repo(), path, "open sesame", &analytics_repo);
    ASSERT_TRUE(restored.report) << restored.error.render();
    EXPECT_EQ(restored.report->items_read, 4u);
    EXPECT_EQ(restored.report->stored, (ImportResult{4, 0, 0}));
    EXPECT_EQ(history(), before);
    EXPECT_EQ(counter("backup_restored"), 1);

    ImportOutcome twice = import_encrypted_backup_file(repo(), path, "open sesame", &analytics_repo);
    ASSERT_TRUE(twice.report);
    EXPECT_EQ(twice.report->items_read, 4u);
    EXPECT_EQ(twice.report->stored, (ImportResult{0, 4, 0}));
    // Counts imports that succeeded, not rows: the second import stored nothing new and still
    // raises the counter.
    EXPECT_EQ(counter("backup_restored"), 2);
}

TEST_F(ClipboardBackupTest, EmptyHistoryExportsAValidFile) {
    // An empty history is not an error: the file is written and can be opened, and importing it
    // reports zero items rather than a failure.
    const auto path = files_ / "empty.moxubackup";
    auto exported = export_encrypted_backup_file(repo(), path, "pw", nullptr);
    ASSERT_TRUE(exported);
    EXPECT_EQ(*exported, 0u);
    const std::string raw = test::read_file(path);
    auto document = open_backup(std::vector<uint8_t>(raw.begin(), raw.end()), "pw");
    ASSERT_TRUE(document);
    // The blank after the colon is part of the search, so this check depends on the layout of the
    // document and would fail if it were written compactly.
    EXPECT_NE((*document)->find("\"items\": []"), std::string::npos);
    ImportOutcome restored = import_encrypted_backup_file(repo(), path, "pw", nullptr);
    ASSERT_TRUE(restored.report);
    EXPECT_EQ(restored.report->items_read, 0u);
}

TEST_F(ClipboardBackupTest, EncryptedImportFailuresChangeNothing) {
    fill_history();
    const auto path = files_ / "b.moxubackup";
    ASSERT_TRUE(export_encrypted_backup_file(repo(), path, "right", nullptr));
    // Emptied after the export, so the count of 0 at the end shows that none of the failed imports
    // stored a part of its file.
    exec("DELETE FROM clipboard_history");
    const auto analytics_repo = analytics();
    log::Capture logs;

    ImportOutcome wrong = import_encrypted_backup_file(repo(), path, "wrong", &analytics_repo);
    EXPECT_EQ(wrong.failure, ImportFailure::wrong_password);
    EXPECT_EQ(wrong.message_key(), "settings.backup_import_error_password");
    EXPECT_EQ(logs.count(log::Level::warn, "Encrypted import error: Wrong password or corrupted file"), 1u);

    std::string raw = test::read_file(path);
    // Flips a single bit. The result is the same failure as for a wrong password, since a seal
    // that does not verify cannot tell the two apart; the log message names both.
    raw[40] = static_cast<char>(raw[40] ^ 0x80);
    test::write_file(files_ / "flipped.moxubackup", raw);
    EXPECT_EQ(import_encrypted_backup_file(repo(), files_ / "flipped.moxubackup", "right", nullptr).failure,
              ImportFailure::wrong_password);

    // The content does not start with "MOXU" either, yet the error speaks of the length, so the
    // length is checked before the header.
    test::write_file(files_ / "short.moxubackup", std::string(48, 'M'));
    ImportOutcome too_short = import_encrypted_backup_file(repo(), files_ / "short.moxubackup", "right", nullptr);
    EXPECT_EQ(too_short.failure, ImportFailure::format);
    EXPECT_EQ(too_short.error.message(), "Invalid backup file: too short");
    EXPECT_EQ(too_short.message_key(), "settings.backup_import_error_format");

    // A valid seal around something that is not a document.
    auto sealed = seal_backup("not json", "right");
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(write_file_atomically(files_ / "notjson.moxubackup", *sealed));
    EXPECT_EQ(import_encrypted_backup_file(repo(), files_ / "notjson.moxubackup", "right", nullptr).failure,
              ImportFailure::format);

    ImportOutcome missing = import_encrypted_backup_file(repo(), files_ / "nope.moxubackup", "right", nullptr);
    EXPECT_EQ(missing.failure, ImportFailure::read);
    EXPECT_FALSE(missing.message_key());
    EXPECT_EQ(logs.count_containing(log::Level::error, "Failed to read backup file: "), 1u);

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clipboard_history"), 0);
    // Only the import with the wrong password was given the analytics repository, so this shows
    // that a failed import is not counted.
    EXPECT_EQ(counter("backup_restored"), 0);
}

TEST_F(ClipboardBackupTest, ExportWriteFailureIsLoggedAndNotCounted) {
    fill_history();
    const auto analytics_repo = analytics();
    log::Capture logs;
    // The folder "no" is never created, so the file cannot be written there. The history itself is
    // readable, which puts the failure in the writing step.
    auto r = export_encrypted_backup_file(repo(), files_ / "no" / "folder.moxubackup", "pw", &analytics_repo);
    ASSERT_FALSE(r);
    EXPECT_EQ(logs.count_containing(log::Level::error, "Encrypted export write failed: "), 1u);
    EXPECT_EQ(counter("backup_created"), 0);
}

}  // namespace
}  // namespace moxu
