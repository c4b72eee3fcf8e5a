/*
 * Checks the in-memory clipboard cache, which holds a limited number of entries, newest first,
 * with their texts encrypted. The tests look at it in two ways: items() gives decrypted rows
 * without the pinned ones, and snapshot() gives the stored entries with nonce, ciphertext and
 * flags. Comparing the two shows what is hidden and what is really gone. The later tests cover
 * sealing, editing, preloading and use from several threads.
 */
#include "clipboard/clipboard_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/log.h"

namespace moxu {
namespace {

// Replaces the creation time with a fixed one, so checks on it do not depend on the clock.
ClipboardItem item(std::optional<std::string> text, int64_t at, std::string source = "Windows") {
    ClipboardItem i = ClipboardItem::create(std::move(text), std::move(source));
    i.created_at = at;
    return i;
}

std::vector<int64_t> ids(const std::vector<CachedRow>& rows) {
    std::vector<int64_t> out;
    for (const auto& [id, it] : rows) out.push_back(id);
    return out;
}

// Reads the stored entries, so pinned ones are included, unlike the ids taken from items().
std::vector<int64_t> entry_ids(const ClipboardCache& cache) {
    std::vector<int64_t> out;
    for (const auto& e : cache.snapshot()) out.push_back(e.db_id);
    return out;
}

// Meant for ASCII needles: where char is signed, a byte above 127 would never compare equal to its
// uint8_t counterpart.
bool contains_bytes(const std::vector<uint8_t>& haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(ClipboardCache, KeepsNewestFirstWithinCapacity) {
    ClipboardCache cache(3);
    // Four entries go into three places, so the oldest, id 1, drops out.
    for (int64_t id = 1; id <= 4; ++id) cache.add(id, item("text " + std::to_string(id), 100 + id));
    EXPECT_EQ(entry_ids(cache), (std::vector<int64_t>{4, 3, 2}));
    EXPECT_EQ(cache.len(), 3u);

    cache.add(2, item("text 2 again", 200));  // brought back to the top: one entry, at the front
    EXPECT_EQ(entry_ids(cache), (std::vector<int64_t>{2, 4, 3}));
    auto rows = cache.items(10);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(*rows[0].second.text_content, "text 2 again");
    EXPECT_EQ(rows[0].second.created_at, 200);

    // With a capacity of 0, both ways of filling the cache must do nothing, rather than hold one
    // entry for a moment.
    ClipboardCache none(0);
    none.add(1, item("x", 1));
    none.preload({{1, item("y", 1)}});
    EXPECT_TRUE(none.is_empty());
    EXPECT_TRUE(none.items(5).empty());
}

TEST(ClipboardCache, ItemsSkipPinnedEntriesAndStopAtTheLimit) {
    ClipboardCache cache(10);
    // Added oldest first, so the list reads (newest first) 4 unpinned, 3 pinned, 2, 1 unpinned.
    cache.add(1, item("one", 1));
    cache.add(2, item("two", 2));
    cache.add(3, item("three", 3));
    cache.add(4, item("four", 4));
    cache.set_pinned(3, true);
    // The pinned entry 3 is passed over without using up the limit: two rows are asked for, and 4
    // and 2 come back, not 4 alone.
    EXPECT_EQ(ids(cache.items(2)), (std::vector<int64_t>{4, 2}));
    EXPECT_EQ(ids(cache.items(0)), std::vector<int64_t>{});
    for (const auto& [id, it] : cache.items(10)) EXPECT_FALSE(it.pinned) << id;
    EXPECT_EQ(cache.len(), 4u);  // pinned entries are still held

    cache.set_pinned(99, true);  // not cached: nothing changes
    EXPECT_EQ(ids(cache.items(10)), (std::vector<int64_t>{4, 2, 1}));

    cache.set_protected(2, true);
    // The order is 4, 2, 1 here, so index 1 is the entry that was just protected and index 0 one
    // that was not.
    auto rows = cache.items(10);
    EXPECT_TRUE(rows[1].second.is_protected);
    EXPECT_FALSE(rows[0].second.is_protected);

    cache.remove(4);
    // Removing an id that is already gone has no effect.
    cache.remove(4);
    EXPECT_EQ(ids(cache.items(10)), (std::vector<int64_t>{2, 1}));
}

TEST(ClipboardCache, ReAddKeepsThePinnedAndProtectedFlags) {
    ClipboardCache cache(5);
    cache.add(7, item("secret", 1));
    cache.set_pinned(7, true);
    cache.set_protected(7, true);
    cache.add(8, item("other", 2));
    // The new item carries neither flag, so both must be taken over from the entry it replaces.
    // Only the time comes from the new item.
    cache.add(7, item("secret", 3));  // the repository brought the row back to the top
    const auto entries = cache.snapshot();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].db_id, 7);
    EXPECT_TRUE(entries[0].pinned);
    EXPECT_TRUE(entries[0].is_protected);
    EXPECT_EQ(entries[0].created_at, 3);
}

TEST(ClipboardCache, ItemsComeBackAsTheyWentIn) {
    ClipboardCache cache(5);
    cache.add(1, item(std::nullopt, 10, "OCR"));
    cache.add(2, item("from the phone \"quoted\" \\ \x01 ü 😀\nline", 20, "Android"));
    auto rows = cache.items(5);
    ASSERT_EQ(rows.size(), 2u);
    const ClipboardItem& phone = rows[0].second;
    EXPECT_EQ(*phone.text_content, "from the phone \"quoted\" \\ \x01 ü 😀\nline");
    EXPECT_EQ(phone.source, "Android");
    EXPECT_TRUE(phone.from_android);
    EXPECT_EQ(phone.created_at, 20);
    // The line break becomes a blank in the preview only; the text itself comes back byte for
    // byte.
    EXPECT_EQ(phone.preview, "from the phone \"quoted\" \\ \x01 ü 😀 line");
    const ClipboardItem& empty = rows[1].second;
    // A missing text does not survive the cache as missing: it comes back as an empty string.
    EXPECT_EQ(empty.text_content, std::optional<std::string>(""));
    EXPECT_EQ(empty.source, "OCR");
    EXPECT_FALSE(empty.from_android);
}

TEST(ClipboardCache, EveryEntryIsSealedUnderItsOwnNonceAndNoTextIsInClear) {
    ClipboardCache cache(10);
    const std::string text = "correct horse battery staple";
    cache.add(1, item(text, 1));
    cache.add(2, item(text, 2));
    cache.preload({});  // adds nothing
    // Seals the same payload directly, without storing it, so the two entries checked below are
    // still the only ones.
    const auto sealed = cache.encrypt_item(CachePayload{WipedText(std::string(text)), "Windows", false});
    ASSERT_TRUE(sealed);
    const auto entries = cache.snapshot();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].nonce, entries[1].nonce);
    EXPECT_NE(entries[0].ciphertext, entries[1].ciphertext);
    EXPECT_NE(entries[0].ciphertext, sealed->second);
    for (const auto& e : entries) {
        EXPECT_FALSE(contains_bytes(e.ciphertext, text));
        EXPECT_FALSE(contains_bytes(e.ciphertext, "horse"));
        EXPECT_FALSE(contains_bytes(e.ciphertext, "text_content"));
        // Compact payload JSON plus the 16-byte tag.
        const std::string payload = R"({"text_content":")" + text + R"(","source":"Windows","from_android":false})";
        // AES-GCM does not pad, so the size follows exactly from the payload: 87 bytes of JSON
        // around the 28 byte text, plus 16, make 103. An extra field or a blank in the JSON would
        // show here.
        EXPECT_EQ(e.ciphertext.size(), payload.size() + 16);
    }
    // A second cache has another key: the same text seals differently again.
    ClipboardCache other(10);
    other.add(1, item(text, 1));
    EXPECT_NE(other.snapshot()[0].ciphertext, entries[1].ciphertext);
}

TEST(ClipboardCache, UpdateTextResealsInPlace) {
    ClipboardCache cache(5);
    cache.add(1, item("first", 1, "Android"));
    cache.add(2, item("second", 2));
    cache.set_protected(1, true);
    const auto before = cache.snapshot();
    cache.update_text(1, "edited");
    cache.update_text(42, "nobody");
    const auto after = cache.snapshot();
    // Entries are listed newest first, so index 1 is id 1, the edited one. It needs a new nonce,
    // because reusing one under the same key breaks the protection AES-GCM gives. Entry 2 must
    // keep its old ciphertext, and the unknown id 42 must add nothing.
    EXPECT_NE(after[1].nonce, before[1].nonce);
    EXPECT_EQ(after[0].ciphertext, before[0].ciphertext);
    auto rows = cache.items(5);
    ASSERT_EQ(ids(rows), (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(*rows[1].second.text_content, "edited");
    // An edit replaces only the text. The source, the flags, the time and the place in the list
    // stay as they were.
    EXPECT_EQ(rows[1].second.source, "Android");
    EXPECT_TRUE(rows[1].second.from_android);
    EXPECT_TRUE(rows[1].second.is_protected);
    EXPECT_EQ(rows[1].second.created_at, 1);
}

TEST(ClipboardCache, PreloadWalksAtMostCapacityRowsInOrder) {
    log::Capture logs;
    ClipboardCache cache(3);
    EXPECT_EQ(logs.count(log::Level::debug, "ClipboardCache: AES-256-GCM key generated (never persisted)"), 1u);
    std::vector<CachedRow> rows;
    // Builds ids 10 down to 6, already newest first, which is the order the cache is to keep.
    for (int64_t id = 10; id > 5; --id) rows.push_back({id, item("row " + std::to_string(id), id)});
    // A text that cannot be written as JSON is skipped, yet uses up its place in the walk.
    rows[1].second.text_content = std::string("\xFF\xFE");
    cache.preload(rows);
    // The walk covers 10, 9 and 8. Entry 9 is skipped, and 7 does not move up to fill its place,
    // so two entries remain although three would fit.
    EXPECT_EQ(entry_ids(cache), (std::vector<int64_t>{10, 8}));
    EXPECT_EQ(logs.count(log::Level::info, "ClipboardCache: pre-loaded 2 items from DB"), 1u);

    // A single add with the same unusable text only logs a warning; it must not push out an entry
    // that is already held.
    cache.add(5, rows[1].second);
    EXPECT_EQ(logs.count(log::Level::warn, "ClipboardCache: failed to encrypt item 5"), 1u);
    EXPECT_EQ(entry_ids(cache), (std::vector<int64_t>{10, 8}));
}

TEST(ClipboardCache, SharedBetweenThreads) {
    ClipboardCache cache(50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread has its own range of ids, 1000 apart with 200 used, so no two
                // threads write the same entry and the text expected for an id is known.
                const int64_t id = t * 1000 + i;
                cache.add(id, item("entry " + std::to_string(id), id));
                if (i % 3 == 0) cache.set_pinned(id, true);
                // Removes the entry this thread added just before, if it is still held. For i = 0
                // that id was never added, which also covers removing an unknown id under load.
                if (i % 5 == 0) cache.remove(id - 1);
                (void)cache.items(10);
                (void)cache.len();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(cache.len(), 50u);
    // The 800 adds compete for 50 places, so which entries remain depends on timing. Whatever is
    // left must still decrypt to the text that belongs to its id.
    for (const auto& [id, it] : cache.items(50)) EXPECT_EQ(*it.text_content, "entry " + std::to_string(id));
}

}  // namespace
}  // namespace moxu
