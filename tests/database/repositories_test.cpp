/*
 * Runs the repositories for clipboard items, captures, settings, devices, counters and OCR
 * languages against the database of a shared fixture. The calls under test go through a
 * repository, while scalar() and exec() go straight to the tables to check stored columns or plant
 * rows. The clipboard and capture repositories take their clock as a callback, so those tests move
 * time by setting now_. The device test has no such clock and shifts a stored time instead.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "database/analytics_repository.h"
#include "database/captures_repository.h"
#include "database/clipboard_repo.h"
#include "database/devices_repository.h"
#include "database/ocr_language_repo.h"
#include "database/repository_fixture.h"
#include "database/settings_repository.h"

namespace moxu::database {
namespace {

constexpr int64_t kT0 = 1704164645;  // 2024-01-02T03:04:05Z

class ClipboardRepositoryTest : public test::RepositoryTest {
protected:
    // Builds a new repository for each call, so no test can depend on state kept in the object.
    // The clock captures this and reads now_ when called, so a later change of now_ takes effect
    // at once.
    ClipboardRepository repo() {
        return ClipboardRepository(connection_, [this] { return now_; });
    }
    ClipboardItem item(const std::string& text, int64_t at) {
        ClipboardItem i = ClipboardItem::create(text, "Windows");
        i.created_at = at;
        return i;
    }
    // Records a failure and returns -1 instead of stopping, because a function with a return value
    // cannot use ASSERT.
    int64_t save(const ClipboardItem& i) {
        auto id = repo().save(i);
        EXPECT_TRUE(id) << id.error().render();
        return id ? *id : -1;
    }
    int64_t now_ = kT0;
};

TEST_F(ClipboardRepositoryTest, SameTextWithinADayReusesTheRowAndMovesItUp) {
    const int64_t first = save(item("hello", kT0));
    save(item("other", kT0 + 5));
    now_ = kT0 + 3600;
    const int64_t again = save(item("hello", now_));
    EXPECT_EQ(again, first);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clipboard_history WHERE content = 'hello'"), 1);
    EXPECT_EQ(scalar("SELECT created_at FROM clipboard_history WHERE id = " + std::to_string(first)), kT0 + 3600);
    auto recent = repo().list_recent_unpinned(10);
    ASSERT_TRUE(recent);
    // The list is newest first. "hello" has moved to kT0 + 3600 and so passes "other" at kT0 + 5,
    // although its row is older.
    EXPECT_EQ(recent->front().first, first);

    // The day is counted from the row's refreshed time, not from its first: 86401 seconds after
    // kT0 + 3600 is one second more than a day, so a new row is made.
    now_ = kT0 + 3600 + 86401;
    const int64_t later = save(item("hello", now_));
    EXPECT_NE(later, first);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clipboard_history WHERE content = 'hello'"), 2);
}

TEST_F(ClipboardRepositoryTest, LongTextSkipsTheSearchButTheSameSecondGivesTheSameRow) {
    // At 10000 bytes the search for an earlier equal text is skipped. One second later the same
    // text therefore gets a new row, where a short text would have reused the old one.
    const std::string big(10000, 'x');
    const int64_t a = save(item(big, kT0));
    const int64_t b = save(item(big, kT0));  // same second: the uniqueness rule, not an error
    EXPECT_EQ(a, b);
    now_ = kT0 + 1;
    const int64_t c = save(item(big, kT0 + 1));
    EXPECT_NE(a, c);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clipboard_history"), 2);
}

TEST_F(ClipboardRepositoryTest, ItemWithoutTextAndRowMappingRules) {
    ClipboardItem empty = ClipboardItem::create(std::nullopt, "OCR");
    const int64_t id = save(empty);
    EXPECT_EQ(scalar("SELECT size FROM clipboard_history WHERE id = " + std::to_string(id)), 0);
    // A source that is not text (the column forbids NULL, a blob gets in) lists as "Windows".
    exec("INSERT INTO clipboard_history (content, source, created_at, pinned, protected) VALUES ('odd', x'00', 5, 1, 1)");
    auto pinned = repo().list_pinned();
    ASSERT_TRUE(pinned) << pinned.error().render();
    ASSERT_EQ(pinned->size(), 1u);
    EXPECT_EQ(pinned->front().second.source, "Windows");
    EXPECT_TRUE(pinned->front().second.pinned);
    EXPECT_TRUE(pinned->front().second.is_protected);
    // A limit of 0 means no rows, not an unlimited list.
    auto none = repo().list_recent_unpinned(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A corrupt row (text where the time should be) fails the listing with an error.
    exec("INSERT INTO clipboard_history (content, created_at) VALUES ('bad', 'yesterday')");
    // SQLite column types are only a preference: text that is not a number stays text even in an
    // INTEGER column. The insert is thus accepted, and the problem appears when the row is read.
    auto all = repo().list_all();
    ASSERT_FALSE(all);
    EXPECT_NE(all.error().message().find("Invalid column type Text at index: 4"), std::string::npos);
}

TEST_F(ClipboardRepositoryTest, ImportReadsRfc3339AndASecondImportAddsNothing) {
    const std::vector<ExportItem> items = {
        {1, "z", "Windows", "2024-01-02T03:04:05Z", false, false},
        {2, "offset", "Android", "2024-01-02 03:04:05+02:00", true, false},
        {3, "fraction", "OCR", "2024-01-02T03:04:05.999Z", false, true},
        {4, "leap", "Windows", "2016-12-31T23:59:60Z", false, false},
        {5, "no offset", "Windows", "2024-01-02T03:04:05", false, false},
        {6, "garbage", "Windows", "yesterday", false, false},
    };
    auto first = repo().import_items(items);
    ASSERT_TRUE(first) << first.error().render();
    // The counts are added, already present and unreadable. Two of the six times cannot be read:
    // the one without an offset and "yesterday".
    EXPECT_EQ(*first, (ImportResult{4, 0, 2}));
    EXPECT_EQ(scalar("SELECT created_at FROM clipboard_history WHERE content = 'z'"), kT0);
    EXPECT_EQ(scalar("SELECT created_at FROM clipboard_history WHERE content = 'offset'"), kT0 - 7200);
    // Packs two flags into one number: 1 for from_android plus 2 for pinned gives 3 only if both
    // are set.
    EXPECT_EQ(scalar("SELECT from_android + 2 * pinned FROM clipboard_history WHERE content = 'offset'"), 3);
    EXPECT_EQ(scalar("SELECT created_at FROM clipboard_history WHERE content = 'fraction'"), kT0);
    EXPECT_EQ(scalar("SELECT protected FROM clipboard_history WHERE content = 'fraction'"), 1);
    // The leap second 23:59:60 is stored as the second before it.
    EXPECT_EQ(scalar("SELECT created_at FROM clipboard_history WHERE content = 'leap'"), 1483228799);
    auto second = repo().import_items(items);
    ASSERT_TRUE(second);
    // The four readable items are now found by text and time and counted as present, while the two
    // unreadable ones fail again.
    EXPECT_EQ(*second, (ImportResult{0, 4, 2}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clipboard_history"), 4);
}

TEST_F(ClipboardRepositoryTest, LimitRemovesOnlyTheOldestUnpinnedUnprotectedRows) {
    ASSERT_TRUE(SettingsRepository(connection_).set("clipboard_history_max_items", "3"));
    exec("INSERT INTO clipboard_history (content, created_at, pinned) VALUES ('old pinned', 1, 1);"
         "INSERT INTO clipboard_history (content, created_at, protected) VALUES ('old protected', 2, 1);");
    // Five saves against a limit of 3 remove "entry 0" and "entry 1". The pinned and the protected
    // row are older than both, yet they stay and do not count towards the limit, so five rows
    // remain.
    for (int i = 0; i < 5; ++i) save(item("entry " + std::to_string(i), kT0 + i));
    auto all = repo().list_all();
    ASSERT_TRUE(all);
    std::vector<std::string> texts;
    for (auto& [id, it] : *all) texts.push_back(*it.text_content);
    EXPECT_EQ(texts, (std::vector<std::string>{"entry 4", "entry 3", "entry 2", "old protected", "old pinned"}));
}

TEST_F(ClipboardRepositoryTest, DeleteOfAMissingRowIsAnError) {
    const int64_t id = save(item("x", kT0));
    EXPECT_TRUE(repo().remove(id));
    auto again = repo().remove(id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Clipboard item not found with rowid: " + std::to_string(id));
    // Unlike remove(), which reports a missing row as an error, bring_to_top() accepts an unknown
    // id.
    EXPECT_TRUE(repo().bring_to_top(987654));  // no such row: still a success
}

TEST_F(ClipboardRepositoryTest, PinningMovesToNowUnpinningKeepsTheTimeProtectingTouchesNoTime) {
    const int64_t id = save(item("keep me", kT0));
    now_ = kT0 + 100;
    auto pinned = repo().toggle_pinned(id);
    ASSERT_TRUE(pinned) << pinned.error().render();
    EXPECT_TRUE(*pinned);
    EXPECT_EQ(scalar("SELECT created_at FROM clipboard_history WHERE id = " + std::to_string(id)), kT0 + 100);
    // A different time is set before unpinning, so a wrongly refreshed created_at would read kT0 +
    // 200 instead of kT0 + 100.
    now_ = kT0 + 200;
    auto unpinned = repo().toggle_pinned(id);
    ASSERT_TRUE(unpinned);
    EXPECT_FALSE(*unpinned);
    EXPECT_EQ(scalar("SELECT created_at FROM clipboard_history WHERE id = " + std::to_string(id)), kT0 + 100);

    auto is_protected = repo().toggle_protected(id);
    ASSERT_TRUE(is_protected);
    EXPECT_TRUE(*is_protected);
    EXPECT_EQ(scalar("SELECT protected FROM clipboard_history WHERE id = " + std::to_string(id)), 1);
    EXPECT_EQ(scalar("SELECT created_at FROM clipboard_history WHERE id = " + std::to_string(id)), kT0 + 100);
    EXPECT_FALSE(*repo().toggle_protected(id));

    // Toggling has to return the new state, and a missing row has none, so both calls fail.
    EXPECT_FALSE(repo().toggle_pinned(987654));
    EXPECT_FALSE(repo().toggle_protected(987654));
}

TEST_F(ClipboardRepositoryTest, UpdateContentChangesTextAndSizeOnly) {
    const int64_t id = save(item("old", kT0));
    ASSERT_TRUE(repo().toggle_protected(id));
    ASSERT_TRUE(repo().update_content(id, "nové"));
    auto rows = repo().list_all();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().second.text_content, "nové");
    EXPECT_TRUE(rows->front().second.is_protected);
    EXPECT_EQ(rows->front().second.created_at, kT0);
    // The size counts bytes, not letters: "nové" has four letters, but its last one takes two
    // bytes in UTF-8, which gives 5.
    EXPECT_EQ(scalar("SELECT size FROM clipboard_history WHERE id = " + std::to_string(id)), 5);
}

class CapturesRepositoryTest : public test::RepositoryTest {
protected:
    CapturesRepository repo() { return CapturesRepository(connection_, [this] { return now_; }); }
    CaptureRecord record(const std::string& id, int64_t ts) {
        CaptureRecord r;
        r.id = id;
        r.timestamp = ts;
        // Four bytes are enough because the repository stores the image as opaque data; size_bytes
        // below matches them.
        r.image_data = {0x89, 'P', 'N', 'G'};
        r.width = 640;
        r.height = 480;
        r.size_bytes = 4;
        r.source = "Screenshot";
        // The area's origin is negative, as it is on a screen placed left of or above the main
        // one, so the columns must keep the sign.
        r.capture_area = {-1920, -200, 640, 480};
        return r;
    }
    int64_t now_ = kT0;
};

TEST_F(CapturesRepositoryTest, RoundTripTouchAndDelete) {
    CaptureRecord a = record("a", kT0 - 10);
    CaptureRecord b = record("b", kT0 - 5);
    b.thumbnail_data = std::vector<uint8_t>{1, 2, 3};
    b.file_path = "/home/u/Pictures/MoxuNotes/x.png";
    b.extracted_text = "text";
    ASSERT_TRUE(repo().save(a));
    ASSERT_TRUE(repo().save(b));
    EXPECT_EQ(*repo().get_by_id("a"), a);  // absent optional columns come back absent
    EXPECT_EQ(*repo().get_by_id("b"), b);  // negative area values unchanged
    // An unknown id is a successful lookup with an empty answer; an error is kept for queries or
    // rows that fail.
    auto unknown = repo().get_by_id("nope");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);

    EXPECT_EQ(repo().list_recent(10)->front().id, "b");
    // touch() sets the time to now_, which is kT0, and so lifts "a" from kT0 - 10 above "b" at kT0
    // - 5. Its result tells whether the row existed.
    EXPECT_TRUE(*repo().touch("a"));
    EXPECT_FALSE(*repo().touch("nope"));
    EXPECT_EQ(repo().list_recent(10)->front().id, "a");
    EXPECT_EQ(repo().list_thumbnails(1)->front().id, "a");

    // A capture id must be new: saving does not overwrite or reuse a row as the clipboard does.
    auto dup = repo().save(record("a", kT0));
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().has_native_code(SQLITE_CONSTRAINT));
    EXPECT_TRUE(repo().remove("a"));
    // Removing a capture that is already gone succeeds, in contrast to the clipboard repository.
    EXPECT_TRUE(repo().remove("a"));
    EXPECT_FALSE(*repo().get_by_id("a"));
}

TEST_F(CapturesRepositoryTest, CorruptRowIsAnErrorAndLimitKeepsTheNewest) {
    exec("INSERT INTO captures (id, timestamp, image_data, width, height, size_bytes) VALUES ('bad', 1, 'not a blob', 1, 1, 1)");
    auto bad = repo().get_by_id("bad");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("Invalid column type Text at index: 2"), std::string::npos);
    // Clears the corrupt row so that it cannot affect the limit check that follows.
    exec("DELETE FROM captures");

    ASSERT_TRUE(SettingsRepository(connection_).set("capture_max_history_size", "2"));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(repo().save(record("c" + std::to_string(i), kT0 + i)));
    auto rows = repo().list_thumbnails(10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].id, "c3");
    EXPECT_EQ((*rows)[1].id, "c2");
}

class DevicesAndCountersTest : public test::RepositoryTest {};

TEST_F(DevicesAndCountersTest, UpsertsKeepFirstSeenAndCount) {
    DevicesRepository devices(connection_);
    DeviceRecord phone{"dev-1", "Pixel", "14", "2.0.0"};
    ASSERT_TRUE(devices.upsert_device(phone));
    // Plants values that an update must leave alone; an upsert that replaced the whole row would
    // lose both.
    exec("UPDATE known_devices SET first_connected_at = 100, is_trusted = 1");
    phone.device_name = "Pixel 9";
    ASSERT_TRUE(devices.upsert_device(phone));
    ASSERT_TRUE(devices.upsert_device(phone));
    // The first insert counts as one connection and the two upserts after it add one each.
    EXPECT_EQ(scalar("SELECT connection_count FROM known_devices"), 3);
    EXPECT_EQ(scalar("SELECT first_connected_at FROM known_devices"), 100);
    EXPECT_EQ(scalar("SELECT is_trusted FROM known_devices"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM known_devices WHERE device_name = 'Pixel 9'"), 1);

    auto log_id = devices.start_connection_log("dev-1");
    ASSERT_TRUE(log_id);
    // Moves the start 90 seconds back, so that a duration of at least 90 can be expected without
    // waiting.
    exec("UPDATE connection_log SET connected_at = connected_at - 90");
    ASSERT_TRUE(devices.end_connection_log(*log_id, 4, 7));
    // The end's own clock reading decides the duration; a second may tick between start and end.
    EXPECT_EQ(scalar("SELECT duration FROM connection_log"),
              scalar("SELECT disconnected_at - connected_at FROM connection_log"));
    EXPECT_GE(scalar("SELECT duration FROM connection_log"), 90);
    // Checks two columns in one query: 4 sent and 7 received give 4 * 10 + 7 = 47.
    EXPECT_EQ(scalar("SELECT messages_sent * 10 + messages_received FROM connection_log"), 47);
    EXPECT_TRUE(devices.end_connection_log(999, 0, 0));
    EXPECT_FALSE(devices.start_connection_log("never-seen"));  // foreign keys are enforced
}

TEST_F(DevicesAndCountersTest, CountersAddUpAndMetaKeepsTheLastValue) {
    exec("CREATE TABLE IF NOT EXISTS analytics_counters (key TEXT PRIMARY KEY, value INTEGER NOT NULL DEFAULT 0, "
         "updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')));"
         "CREATE TABLE IF NOT EXISTS analytics_meta (key TEXT PRIMARY KEY, value TEXT, "
         "updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')));");
    AnalyticsRepository analytics(connection_);
    ASSERT_TRUE(analytics.add_to_counter("clipboard_copies", 1));
    ASSERT_TRUE(analytics.add_to_counter("clipboard_copies", 1));
    ASSERT_TRUE(analytics.add_to_counter("clipboard_copies", 1));
    // Adding 0 still creates the counter, so it reads back as 0 below.
    ASSERT_TRUE(analytics.add_to_counter("total_minutes", 0));
    ASSERT_TRUE(analytics.add_to_counter("clipboard_copies", -2));
    // 1 + 1 + 1 - 2 = 1: a negative step is allowed and is added to the stored value.
    EXPECT_EQ(*analytics.counter("clipboard_copies"), 1);
    EXPECT_EQ(*analytics.counter("total_minutes"), 0);
    EXPECT_FALSE(*analytics.get_meta("last_sync_at"));
    ASSERT_TRUE(analytics.set_meta("last_sync_at", "1"));
    ASSERT_TRUE(analytics.set_meta("last_sync_at", "2"));
    EXPECT_EQ(*analytics.get_meta("last_sync_at"), "2");

    OcrLanguageRepo languages(connection_);
    ASSERT_TRUE(languages.mark_installed({"eng", "English", "eng.traineddata", "https://example.invalid/eng", 100}));
    // The same language code again updates the existing row: the count stays 1 and the size goes
    // from 100 to 200.
    ASSERT_TRUE(languages.mark_installed({"eng", "English", "eng.traineddata", "https://example.invalid/eng", 200}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocr_languages"), 1);
    EXPECT_EQ(scalar("SELECT file_size FROM ocr_languages"), 200);
    EXPECT_TRUE(*languages.is_installed("eng"));
    ASSERT_TRUE(languages.remove("eng"));
    EXPECT_FALSE(*languages.is_installed("eng"));
}

}  // namespace
}  // namespace moxu::database
