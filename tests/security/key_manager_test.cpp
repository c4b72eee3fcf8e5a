// The key file ".dbkey": its protected form, the legacy plain forms and their migration, the
// invalid-file path and the load failures that must stop the start-up with every file untouched.

#include "security/key_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "security/base64.h"
#include "support/error_chain.h"
#include "support/temp_home.h"

namespace moxu::security {
namespace {
namespace fs = std::filesystem;

// Mixed case on purpose: a legacy key keeps the case it was written in.
const std::string kLegacyKey = "00112233445566778899AABBCCDDEEFFaabbccddeeff00112233445566778899";

class FailingProtector : public platform::DataProtection {
public:
    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t>) override {
        return fail("the keyring refused");
    }
    Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t>) override {
        return fail("the keyring refused");
    }
};

std::map<std::string, std::string> folder_contents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        out[entry.path().filename().string()] = test::read_file(entry.path());
    }
    return out;
}

std::vector<fs::path> files_starting_with(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    }
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

bool is_lower_hex_key(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The messages of `error` from the outermost in, compared with the expected list given innermost
// first; a platform cause below the list is allowed.
using test::expect_chain_ends_with;

class KeyManagerTest : public ::testing::Test {
protected:
    KeyManagerTest()
        : folder_(home_.data_home() / "moxu-notes-tray"),
          key_file_(folder_ / ".dbkey"),
          protector_(platform::user_data_protection({.fallback_folder = folder_, .use_secret_service = false})) {}

    // What the key file holds, read back the way the program does.
    std::string unprotected_key_file() {
        std::string text = test::read_file(key_file_);
        EXPECT_TRUE(text.starts_with("DPAPI:")) << text;
        auto blob = base64_decode(std::string_view(text).substr(6));
        EXPECT_TRUE(blob.has_value()) << "body is not canonical padded Base64";
        if (!blob) return {};
        auto plain = protector_->unprotect(*blob);
        EXPECT_TRUE(plain) << plain.error().render();
        return plain ? std::string(plain->begin(), plain->end()) : std::string();
    }

    void write_protected(std::string_view content) {
        auto blob = protector_->protect(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        ASSERT_TRUE(blob);
        test::write_file(key_file_, "DPAPI:" + base64_encode(*blob));
    }

    void expect_no_key_in_logs(const log::Capture& logs, const std::string& key) {
        for (const auto& record : logs.records()) {
            EXPECT_EQ(record.message.find(key), std::string::npos) << record.message;
            EXPECT_EQ(record.message.find(key.substr(0, 8)), std::string::npos) << record.message;
        }
    }

    test::TempHome home_;
    fs::path folder_;
    fs::path key_file_;
    std::shared_ptr<platform::DataProtection> protector_;
};

TEST_F(KeyManagerTest, FirstStartMakesAPrivateProtectedKeyFileAndLaterStartsReadIt) {
    log::Capture logs;
    auto km = KeyManager::create(folder_, protector_);
    ASSERT_TRUE(km) << km.error().render();
    const std::string key = (*km)->key();

    EXPECT_TRUE(is_lower_hex_key(key));
    EXPECT_EQ((*km)->key_file_path(), key_file_);
    EXPECT_EQ(mode_of(folder_), 0700u);
    EXPECT_EQ(mode_of(key_file_), 0600u);
    EXPECT_EQ(unprotected_key_file(), key);
    EXPECT_EQ(logs.count(log::Level::info, "Generating new encryption key..."), 1u);
    EXPECT_EQ(logs.count(log::Level::info, "Encryption key saved (DPAPI-protected)"), 1u);
    EXPECT_TRUE(files_starting_with(folder_, ".dbkey.").empty());

    auto again = KeyManager::create(folder_, protector_);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->key(), key);
    EXPECT_EQ(logs.count(log::Level::info, "Loading existing encryption key..."), 1u);

    // A byte-order mark and surrounding white space around the protected form are read normally.
    test::write_file(key_file_, "\xEF\xBB\xBF" + test::read_file(key_file_) + "\r\n");
    auto with_bom = KeyManager::create(folder_, protector_);
    ASSERT_TRUE(with_bom) << with_bom.error().render();
    EXPECT_EQ((*with_bom)->key(), key);
    expect_no_key_in_logs(logs, key);
}

TEST_F(KeyManagerTest, GeneratedKeysAreFreshAndValid) {
    auto a = KeyManager::generate_key(), b = KeyManager::generate_key();
    EXPECT_TRUE(is_lower_hex_key(*a));
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(KeyManager::is_valid_hex_key(kLegacyKey));
    EXPECT_FALSE(KeyManager::is_valid_hex_key(kLegacyKey.substr(1)));
    EXPECT_FALSE(KeyManager::is_valid_hex_key(kLegacyKey + "0"));
    EXPECT_FALSE(KeyManager::is_valid_hex_key(kLegacyKey.substr(1) + "g"));
}

struct LegacyForm {
    const char* name;
    std::string text;
};
void PrintTo(const LegacyForm& form, std::ostream* os) { *os << form.name; }

class LegacyKeyFileTest : public KeyManagerTest, public ::testing::WithParamInterface<LegacyForm> {};

TEST_P(LegacyKeyFileTest, IsAcceptedAndRewrittenInTheProtectedFormWithTheSameKey) {
    std::filesystem::create_directories(folder_);
    test::write_file(key_file_, GetParam().text);
    log::Capture logs;

    auto km = KeyManager::create(folder_, protector_);
    ASSERT_TRUE(km) << km.error().render();
    EXPECT_EQ((*km)->key(), kLegacyKey);
    EXPECT_EQ(unprotected_key_file(), kLegacyKey);
    EXPECT_EQ(mode_of(key_file_), 0600u);
    EXPECT_EQ(logs.count(log::Level::warn, "Legacy plain-text key detected in " + key_file_.string() +
                                               "; migrating to DPAPI-protected format"),
              1u);
    EXPECT_EQ(logs.count(log::Level::info, "Key migrated to DPAPI format successfully"), 1u);
    // The safety copy goes once the new file has been read back.
    EXPECT_TRUE(files_starting_with(folder_, ".dbkey.").empty());
    expect_no_key_in_logs(logs, kLegacyKey);

    auto again = KeyManager::create(folder_, protector_);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->key(), kLegacyKey);
}

const std::string K = kLegacyKey;
INSTANTIATE_TEST_SUITE_P(
    Forms, LegacyKeyFileTest,
    ::testing::Values(LegacyForm{"bare", K}, LegacyForm{"bare_with_line_break", "  " + K + "\r\n"},
                      LegacyForm{"unicode_white_space", "\u00a0" + K + "\u3000"},
                      LegacyForm{"byte_order_mark", "\xEF\xBB\xBF" + K},
                      LegacyForm{"double_quotes", "\"" + K + "\""}, LegacyForm{"single_quotes", "'" + K + "'"},
                      LegacyForm{"mixed_quotes", "\"'\"" + K + "'\"\n"}, LegacyForm{"hex_literal", "x'" + K + "'"},
                      LegacyForm{"hex_literal_with_spaces", "x'  " + K + " '"}, LegacyForm{"key_eq", "key=" + K},
                      LegacyForm{"key_hex_eq", "key_hex=" + K}, LegacyForm{"upper_key_eq", "KEY=" + K},
                      LegacyForm{"upper_key_hex_quoted", "KEY_HEX= '" + K + "'\n"},
                      LegacyForm{"key_eq_double_quoted", "key=  \"" + K + "\""},
                      LegacyForm{"json_bare", "{\"key_hex\": \"" + K + "\"}"},
                      LegacyForm{"json_hex_literal", "{\"key_hex\": \"x'" + K + "'\", \"created\": 1}"},
                      LegacyForm{"json_assignment", "{\"key_hex\": \" KEY_HEX='" + K + "' \"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyManagerTest, AFailedMigrationLeavesTheLegacyFileIntactAndKeepsTheKey) {
    std::filesystem::create_directories(folder_);
    const std::string original = "KEY_HEX= '" + kLegacyKey + "'\n";
    test::write_file(key_file_, original);
    log::Capture logs;

    KeyManagerOptions crash_before_rename;
    crash_before_rename.before_key_file_rename = []() -> Status { return fail("injected crash before rename"); };
    auto km = KeyManager::create(folder_, protector_, crash_before_rename);
    ASSERT_TRUE(km) << km.error().render();
    EXPECT_EQ((*km)->key(), kLegacyKey);
    EXPECT_EQ(test::read_file(key_file_), original);
    EXPECT_EQ(logs.count(log::Level::warn,
                         "Could not migrate key to DPAPI format: Failed to write key file: injected crash before rename"),
              1u);
    EXPECT_EQ(logs.count(log::Level::info, "Key migrated to DPAPI format successfully"), 0u);
    EXPECT_TRUE(files_starting_with(folder_, ".dbkey.tmp").empty());
    auto copies = files_starting_with(folder_, ".dbkey.legacy.");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_file(copies[0]), original);
    EXPECT_EQ(mode_of(copies[0]), 0600u);

    // The next start migrates it, and no plain copy of the key stays on disk.
    auto later = KeyManager::create(folder_, protector_);
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)->key(), kLegacyKey);
    EXPECT_EQ(unprotected_key_file(), kLegacyKey);
    EXPECT_TRUE(files_starting_with(folder_, ".dbkey.legacy.").empty());

    // A copy left behind by a crash goes at a start that has the protected file.
    test::write_file(folder_ / ".dbkey.legacy.12345", original);
    ASSERT_TRUE(KeyManager::create(folder_, protector_));
    EXPECT_TRUE(files_starting_with(folder_, ".dbkey.legacy.").empty());
}

class InvalidKeyFileTest : public KeyManagerTest, public ::testing::WithParamInterface<LegacyForm> {};

TEST_P(InvalidKeyFileTest, IsCopiedAsideAndReplacedByANewKey) {
    std::filesystem::create_directories(folder_);
    const std::string original = GetParam().text;
    test::write_file(key_file_, original);
    log::Capture logs;

    auto km = KeyManager::create(folder_, protector_);
    ASSERT_TRUE(km) << km.error().render();
    EXPECT_TRUE(is_lower_hex_key((*km)->key()));
    EXPECT_EQ(unprotected_key_file(), (*km)->key());

    auto backups = files_starting_with(folder_, ".dbkey.invalid.");
    ASSERT_EQ(backups.size(), 1u);
    std::string seconds = backups[0].filename().string().substr(std::string(".dbkey.invalid.").size());
    EXPECT_FALSE(seconds.empty());
    EXPECT_TRUE(std::all_of(seconds.begin(), seconds.end(), ::isdigit)) << seconds;
    EXPECT_EQ(test::read_file(backups[0]), original);
    EXPECT_EQ(mode_of(backups[0]), 0600u);

    std::vector<std::string> warnings;
    for (const auto& r : logs.records()) {
        if (r.level == log::Level::warn && r.module.ends_with("key_manager")) warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Invalid key format detected; backing up invalid key and regenerating",
                            "A new encryption key was generated. Existing encrypted database may be unreadable with "
                            "this key.",
                            "Invalid key backup saved at: " + backups[0].string()}));
}

INSTANTIATE_TEST_SUITE_P(
    Contents, InvalidKeyFileTest,
    ::testing::Values(LegacyForm{"sixty_three_digits", K.substr(1)}, LegacyForm{"sixty_five_digits", K + "a"},
                      LegacyForm{"empty", ""}, LegacyForm{"white_space_only", " \n\t "},
                      LegacyForm{"garbage", "this is not a key at all"},
                      LegacyForm{"dpapi_without_colon", "DPAPI" + K},
                      LegacyForm{"bare_hex_literal_start", "x'"}, LegacyForm{"empty_assignment", "key="},
                      LegacyForm{"json_without_string", "{\"key_hex\": 5}"},
                      LegacyForm{"json_array", "[\"" + K + "\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyManagerTest, ProtectedFilesThatDoNotOpenStopTheStartWithTheirFilesUntouched) {
    std::filesystem::create_directories(folder_);
    ASSERT_TRUE(protector_->protect(std::vector<std::uint8_t>{1}));  // this user's wrapping key exists

    auto other_folder = home_.path() / "other-user";
    auto other_user = platform::user_data_protection({.fallback_folder = other_folder, .use_secret_service = false});
    auto foreign_blob = other_user->protect(std::vector<std::uint8_t>(kLegacyKey.begin(), kLegacyKey.end()));
    ASSERT_TRUE(foreign_blob);

    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> chain;
    };
    const std::vector<std::string> load = {"Failed to load existing encryption key"};
    std::vector<Case> cases = {
        {"not base64", [&] { test::write_file(key_file_, "DPAPI:not*base64"); },
         {"DPAPI key file: invalid base64", load[0]}},
        {"base64 without padding", [&] { test::write_file(key_file_, "DPAPI:AAAAAA"); },
         {"DPAPI key file: invalid base64", load[0]}},
        {"another user's blob", [&] { test::write_file(key_file_, "DPAPI:" + base64_encode(*foreign_blob)); },
         {"CryptUnprotectData failed — wrong user/machine or corrupted blob",
          "DPAPI key file: decryption failed (wrong user/machine?)", load[0]}},
        {"content not UTF-8", [&] { write_protected("\xff\xfe"); }, {"DPAPI key file: not valid UTF-8", load[0]}},
        {"content not a key", [&] { write_protected("not a key"); },
         {"DPAPI key file decrypted but content is not a valid hex key", load[0]}},
        {"file not UTF-8", [&] { test::write_file(key_file_, "\xff" + K); },
         {"stream did not contain valid UTF-8", "Failed to read key file", load[0]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto before = folder_contents(folder_);
        auto km = KeyManager::create(folder_, protector_);
        ASSERT_FALSE(km);
        expect_chain_ends_with(km.error(), c.chain);
        EXPECT_EQ(folder_contents(folder_), before);
    }
}

TEST_F(KeyManagerTest, KeyFileThatIsAFolderIsAReadFailure) {
    std::filesystem::create_directories(key_file_);
    auto km = KeyManager::create(folder_, protector_);
    ASSERT_FALSE(km);
    expect_chain_ends_with(km.error(), {"Failed to read key file", "Failed to load existing encryption key"});
    EXPECT_TRUE(km.error().has_native_code(EISDIR)) << km.error().render();
}

TEST_F(KeyManagerTest, ProtectorFailureOnFirstStartWritesNoKeyAnywhere) {
    auto km = KeyManager::create(folder_, std::make_shared<FailingProtector>());
    ASSERT_FALSE(km);
    expect_chain_ends_with(km.error(), {"CryptProtectData failed", "DPAPI protect failed"});
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(KeyManagerTest, NoDataFolderAndAnUncreatableFolderAreErrors) {
    auto none = KeyManager::create(std::nullopt, protector_);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain(), std::vector<std::string>{"Failed to get user data directory"});

    test::write_file(home_.path() / "a-file", "x");
    auto blocked = KeyManager::create(home_.path() / "a-file" / "moxu-notes-tray", protector_);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "Failed to create key directory");
}

TEST(KeyTextTest, ParseKeyTextHandlesDegenerateShapes) {
    for (std::string_view text : {"", "x'", "'", "\"\"", "key=", "x''", "KEY_HEX=''"}) {
        EXPECT_FALSE(KeyManager::parse_key_text(text)) << text;
    }
    EXPECT_FALSE(KeyManager::parse_key_text("  key_hex = " + K));  // the prefix has no spaces
    auto quoted = KeyManager::parse_key_text("key_hex=\t'" + K + "'");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(**quoted, K);
}

}  // namespace
}  // namespace moxu::security
