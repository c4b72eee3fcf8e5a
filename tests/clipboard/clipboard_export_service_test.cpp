#include "clipboard/clipboard_export_service.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/stat.h>

#include "support/temp_home.h"

namespace moxu {
namespace {

ClipboardItem item(std::string text, std::string source, int64_t at, bool pinned = false, bool is_protected = false) {
    ClipboardItem i = ClipboardItem::create(std::move(text), std::move(source));
    i.created_at = at;
    i.pinned = pinned;
    i.is_protected = is_protected;
    return i;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

constexpr int64_t kMarch1 = 1772366405;  // 2026-03-01T12:00:05Z

TEST(ClipboardExport, WritesTheExactDocument) {
    const std::vector<std::pair<int64_t, ClipboardItem>> rows = {
        {42, item("emoji 😀 and \"quotes\"\nsecond line\t\\", "Android", kMarch1, true, false)},
        {7, item("secret", "Windows", 0, false, true)},
    };
    auto doc = clipboard_export_to_json(rows, UtcTime{kMarch1, 123000000});
    ASSERT_TRUE(doc) << doc.error().render();
    EXPECT_EQ(*doc,
              "{\n"
              "  \"version\": 1,\n"
              "  \"exported_at\": \"2026-03-01T12:00:05.123+00:00\",\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"id\": 42,\n"
              "      \"text\": \"emoji 😀 and \\\"quotes\\\"\\nsecond line\\t\\\\\",\n"
              "      \"source\": \"Android\",\n"
              "      \"timestamp\": \"2026-03-01T12:00:05+00:00\",\n"
              "      \"pinned\": true,\n"
              "      \"protected\": false\n"
              "    },\n"
              "    {\n"
              "      \"id\": 7,\n"
              "      \"text\": \"secret\",\n"
              "      \"source\": \"Windows\",\n"
              "      \"timestamp\": \"1970-01-01T00:00:00+00:00\",\n"
              "      \"pinned\": false,\n"
              "      \"protected\": true\n"
              "    }\n"
              "  ]\n"
              "}");

    auto empty = clipboard_export_to_json({}, UtcTime{kMarch1, 0});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "{\n  \"version\": 1,\n  \"exported_at\": \"2026-03-01T12:00:05+00:00\",\n  \"items\": []\n}");
    EXPECT_EQ(export_time(UtcTime{kMarch1, 1000}), "2026-03-01T12:00:05.000001+00:00");
    EXPECT_EQ(export_time(UtcTime{kMarch1, 1}), "2026-03-01T12:00:05.000000001+00:00");

    auto read_back = clipboard_export_from_json(*doc);
    ASSERT_TRUE(read_back) << read_back.error().render();
    EXPECT_EQ(*read_back, (std::vector<ExportItem>{
                              {42, "emoji 😀 and \"quotes\"\nsecond line\t\\", "Android", "2026-03-01T12:00:05+00:00",
                               true, false},
                              {7, "secret", "Windows", "1970-01-01T00:00:00+00:00", false, true},
                          }));
}

TEST(ClipboardExport, TextThatIsNotUtf8CannotBeWritten) {
    auto doc = clipboard_export_to_json({{1, item("\xFF", "Windows", 0)}});
    ASSERT_FALSE(doc);
}

struct ReaderCase {
    const char* name;
    std::string text;
    bool accepted;
    std::string error_fragment = "";
};

const std::string kItem = R"({"id": 1, "text": "a", "source": "Windows", "timestamp": "2024-01-02T03:04:05Z", "pinned": false})";

std::string envelope(const std::string& version, const std::string& items = "[" + kItem + "]") {
    return R"({"version": )" + version + R"(, "exported_at": "x", "items": )" + items + "}";
}

// A document that is not a valid envelope is read again as a bare array of items, and that
// second reading's error is the one reported: for an object, "expected a sequence". The item
// rules are checked for their reasons through bare arrays.
TEST(ClipboardExport, ReaderIsStrict) {
    const std::vector<ReaderCase> cases = {
        {"envelope", envelope("1"), true},
        {"version 2", envelope("2"), true},
        {"version 0 and 255", envelope("0") + " " , true},
        {"version 255", envelope("255"), true},
        {"version 300", envelope("300"), false},
        {"version -1", envelope("-1"), false},
        {"version 1.0", envelope("1.0"), false},
        {"version as string", envelope("\"1\""), false},
        {"missing exported_at", R"({"version": 1, "items": []})", false},
        {"exported_at not a string", R"({"version": 1, "exported_at": 5, "items": []})", false},
        {"duplicate version", R"({"version": 1, "version": 1, "exported_at": "x", "items": []})", false},
        {"unknown members skipped, duplicates inside them too",
         R"({"extra": {"k": 1, "k": 2}, "version": 1, "exported_at": "", "items": [], "more": [1, {"z": null}]})",
         true},
        {"text after the closing brace", envelope("1") + " x", false},
        {"second document", envelope("1") + "{}", false},
        {"white space around", "\n\t " + envelope("1") + " \r\n", true},
        {"byte-order mark", "\xEF\xBB\xBF" + envelope("1"), false},
        {"bare array of items", "[" + kItem + "," + kItem + "]", true},
        {"empty bare array", "[]", true},
        {"envelope as array", R"([1, "x", [)" + kItem + "]]", true},
        {"item as array", R"([[5, "t", "OCR", "2024-01-02T03:04:05Z", true]])", true},
        {"item as array with protected", R"([[5, "t", "OCR", "2024-01-02T03:04:05Z", true, true]])", true},
        {"item array too short", R"([[5, "t", "OCR", "2024-01-02T03:04:05Z"]])", false, "invalid length 4"},
        {"item array too long", R"([[5, "t", "OCR", "x", true, true, 1]])", false, "invalid length 7"},
        {"item without pinned",
         envelope("1", R"([{"id": 1, "text": "a", "source": "W", "timestamp": "t"}])"), false},
        {"id as string",
         envelope("1", R"([{"id": "1", "text": "a", "source": "W", "timestamp": "t", "pinned": false}])"), false},
        {"id beyond i64",
         envelope("1", R"([{"id": 9223372036854775808, "text": "a", "source": "W", "timestamp": "t", "pinned": false}])"),
         false},
        {"negative id is fine",
         envelope("1", R"([{"id": -9223372036854775808, "text": "a", "source": "W", "timestamp": "t", "pinned": false}])"),
         true},
        {"known member repeated after an unknown repeated one",
         R"([{"x": 1, "x": 2, "id": 1, "text": "a", "text": "b", "source": "W", "timestamp": "t", "pinned": false}])",
         false, "duplicate field `text`"},
        {"envelope member repeated after an unknown repeated one",
         R"({"x": 1, "x": 2, "version": 1, "exported_at": "", "items": [], "items": []})", false},
        {"duplicate text in an item",
         envelope("1", R"([{"id": 1, "text": "a", "text": "b", "source": "W", "timestamp": "t", "pinned": false}])"),
         false},
        {"duplicate protected in an item",
         envelope("1",
                  R"([{"id": 1, "text": "a", "source": "W", "timestamp": "t", "pinned": false, "protected": true, "protected": false}])"),
         false},
        {"protected must be a boolean",
         envelope("1", R"([{"id": 1, "text": "a", "source": "W", "timestamp": "t", "pinned": false, "protected": 1}])"),
         false},
        {"pinned must be a boolean",
         envelope("1", R"([{"id": 1, "text": "a", "source": "W", "timestamp": "t", "pinned": 0}])"), false},
        {"items not an array", envelope("1", "{}"), false, "invalid type: map, expected a sequence"},
        {"bare: item without pinned", R"([{"id": 1, "text": "a", "source": "W", "timestamp": "t"}])", false,
         "missing field `pinned`"},
        {"bare: id as string", R"([{"id": "1", "text": "a", "source": "W", "timestamp": "t", "pinned": false}])", false,
         "invalid type: string, expected i64"},
        {"bare: id beyond i64", R"([{"id": 9223372036854775808, "text": "a", "source": "W", "timestamp": "t", "pinned": false}])",
         false, "expected i64"},
        {"bare: id as float", R"([{"id": 1.0, "text": "a", "source": "W", "timestamp": "t", "pinned": false}])", false,
         "expected i64"},
        {"bare: duplicate pinned", R"([{"id": 1, "text": "a", "source": "W", "timestamp": "t", "pinned": false, "pinned": true}])",
         false, "duplicate field `pinned`"},
        {"bare: duplicate protected",
         R"([{"id": 1, "text": "a", "source": "W", "timestamp": "t", "pinned": false, "protected": true, "protected": true}])",
         false, "duplicate field `protected`"},
        {"bare: protected must be a boolean",
         R"([{"id": 1, "text": "a", "source": "W", "timestamp": "t", "pinned": false, "protected": 1}])", false,
         "expected a boolean"},
        {"bare: timestamp must be a string", R"([{"id": 1, "text": "a", "source": "W", "timestamp": 5, "pinned": false}])",
         false, "expected a string"},
        {"a number alone", "5", false},
        {"empty text", "", false},
        {"hostile nesting", std::string(100000, '[') + std::string(100000, ']'), false, "recursion limit"},
        {"broken utf-8 in a string", envelope("1", R"([{"id": 1, "text": ")" "\xFF" R"(", "source": "W", "timestamp": "t", "pinned": false}])"),
         false},
    };
    for (const auto& c : cases) {
        auto items = clipboard_export_from_json(c.text);
        EXPECT_EQ(items.has_value(), c.accepted) << c.name << (items ? "" : ": " + items.error().message());
        if (!items && !c.error_fragment.empty()) {
            EXPECT_NE(items.error().message().find(c.error_fragment), std::string::npos)
                << c.name << ": " << items.error().message();
        }
    }
}

TEST(ClipboardExport, BareArrayReadsLikeTheEnvelope) {
    auto in_envelope = clipboard_export_from_json(envelope("1"));
    auto bare = clipboard_export_from_json("[" + kItem + "]");
    ASSERT_TRUE(in_envelope && bare);
    EXPECT_EQ(*in_envelope, *bare);
    ASSERT_EQ(bare->size(), 1u);
    EXPECT_EQ((*bare)[0], (ExportItem{1, "a", "Windows", "2024-01-02T03:04:05Z", false, false}));
}

// ---- Encrypted backup ----------------------------------------------------------------------------

TEST(EncryptedBackup, KeyDerivationMatchesLibsodiumsArgon2id) {
    ASSERT_GE(sodium_init(), 0);
    const std::array<uint8_t, 16> salt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (std::string password : {std::string("correct horse"), std::string("pässwörd "), std::string()}) {
        auto ours = derive_backup_key(password, salt);
        ASSERT_TRUE(ours) << ours.error().render();
        std::array<uint8_t, 32> theirs{};
        ASSERT_EQ(crypto_pwhash(theirs.data(), theirs.size(), password.data(), password.size(), salt.data(), 3,
                                size_t{65536} * 1024, crypto_pwhash_ALG_ARGON2ID13),
                  0);
        EXPECT_EQ(**ours, theirs) << "password '" << password << "'";
    }
}

TEST(EncryptedBackup, FileLayoutAndRoundTrip) {
    const std::string document = "{\"items\": []}";
    auto a = seal_backup(document, "pw");
    auto b = seal_backup(document, "pw");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), kBackupHeaderSize + document.size() + 16);
    EXPECT_EQ(std::string(a->begin(), a->begin() + 4), "MOXU");
    EXPECT_EQ((*a)[4], 1);
    // New salt and new nonce for every file.
    EXPECT_NE(std::vector<uint8_t>(a->begin() + 5, a->begin() + 21), std::vector<uint8_t>(b->begin() + 5, b->begin() + 21));
    EXPECT_NE(std::vector<uint8_t>(a->begin() + 21, a->begin() + 33), std::vector<uint8_t>(b->begin() + 21, b->begin() + 33));
    EXPECT_NE(*a, *b);

    auto opened = open_backup(*a, "pw");
    ASSERT_TRUE(opened) << opened.error().render();
    EXPECT_EQ(**opened, document);

    std::vector<uint8_t> format7 = *a;
    format7[4] = 7;  // the format byte is not examined
    EXPECT_TRUE(open_backup(format7, "pw"));
}

TEST(EncryptedBackup, ChecksInOrderWithTheirTexts) {
    auto file = seal_backup("{}", "pw");
    ASSERT_TRUE(file);
    const auto error_of = [](const std::vector<uint8_t>& f, std::string_view password) {
        auto r = open_backup(f, password);
        return r ? std::string("(opened)") : r.error().message();
    };
    const std::string wrong = "Wrong password or corrupted file";

    EXPECT_EQ(error_of(std::vector<uint8_t>(48, 'M'), "pw"), "Invalid backup file: too short");
    std::vector<uint8_t> tiny = bytes("MOXU");
    tiny.resize(49, 0);
    EXPECT_EQ(error_of(tiny, "pw"), wrong);
    std::vector<uint8_t> other_magic = *file;
    other_magic[0] = 'N';
    EXPECT_EQ(error_of(other_magic, "pw"), "Invalid backup file: unrecognised format");
    EXPECT_EQ(error_of(*file, "pw "), wrong);  // a trailing blank is part of the password
    EXPECT_EQ(error_of(*file, "PW"), wrong);
    for (size_t at : {size_t{5}, size_t{20}, size_t{21}, size_t{33}, file->size() - 1}) {
        std::vector<uint8_t> flipped = *file;
        flipped[at] ^= 0x01;
        EXPECT_EQ(error_of(flipped, "pw"), wrong) << "byte " << at;
    }
    std::vector<uint8_t> shortened(file->begin(), file->end() - 1);
    EXPECT_EQ(error_of(shortened, "pw"), wrong);

    auto not_utf8 = seal_backup("\xFF\xFE", "pw");
    ASSERT_TRUE(not_utf8);
    EXPECT_EQ(error_of(*not_utf8, "pw"), "Invalid backup: content is not valid UTF-8");
}

// ---- Files ----------------------------------------------------------------------------------------

TEST(ExportFiles, WrittenWholeAndPrivate) {
    test::TempDir dir;
    const auto target = dir / "backup.moxubackup";
    test::write_file(target, "old content that is longer");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(write_file_atomically(target, bytes("new")));
    EXPECT_EQ(test::read_file(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the target is left behind.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);

    auto missing_folder = write_file_atomically(dir / "no" / "such.json", bytes("x"));
    ASSERT_FALSE(missing_folder);
    EXPECT_NE(missing_folder.error().message().find("No such file or directory"), std::string::npos);
}

TEST(ExportFiles, ReadingRequiresUtf8) {
    test::TempDir dir;
    test::write_file(dir / "good.json", "{\"é\": 1}");
    test::write_file(dir / "bad.json", "{\"\xFF\": 1}");
    EXPECT_EQ(read_utf8_file(dir / "good.json").value_or(""), "{\"é\": 1}");
    EXPECT_FALSE(read_utf8_file(dir / "bad.json"));
    EXPECT_FALSE(read_utf8_file(dir / "missing.json"));
}

}  // namespace
}  // namespace moxu
