#include "security/password_lock.h"

#include <gtest/gtest.h>

#include "database/repository_fixture.h"
#include "database/settings_repository.h"

namespace moxu {
namespace {

// SHA-256 of "secret", the form older versions stored.
constexpr std::string_view kLegacySecret = "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";

TEST(PasswordHash, ArgonFormVerifiesOnlyTheExactText) {
    auto hash = hash_password("secret");
    ASSERT_TRUE(hash) << hash.error().render();
    EXPECT_TRUE(hash->starts_with("$argon2id$v=19$"));
    auto again = hash_password("secret");
    ASSERT_TRUE(again);
    EXPECT_NE(*hash, *again);  // a fresh salt each time

    struct Case {
        std::string_view typed;
        bool matches;
    };
    const Case cases[] = {{"secret", true}, {"Secret", false}, {" secret", false}, {"secret ", false}, {"", false}};
    for (const Case& c : cases) EXPECT_EQ(verify_password(c.typed, *hash), c.matches) << "'" << c.typed << "'";
    EXPECT_FALSE(password_needs_upgrade(*hash));
}

TEST(PasswordHash, StoredFormsOtherThanTheTwoKnownOnesNeverMatch) {
    struct Case {
        std::string stored;
        bool matches;
        const char* what;
    };
    std::string upper(kLegacySecret);
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {std::string(kLegacySecret), true, "legacy lowercase SHA-256"},
        {upper, false, "legacy in upper case"},
        {std::string(kLegacySecret.substr(0, 63)), false, "63 characters"},
        {"", false, "empty"},
        {"$argon2i$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$abc", false, "other argon2 variant"},
        {"$argon2id$garbage", false, "broken PHC string"},
    };
    for (const Case& c : cases) EXPECT_EQ(verify_password("secret", c.stored), c.matches) << c.what;
    EXPECT_TRUE(password_needs_upgrade(kLegacySecret));
}

class PasswordGuardTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        settings_ = std::make_unique<database::SettingsRepository>(connection_);
        TRAY_UNLOCKED = false;
    }
    void TearDown() override { TRAY_UNLOCKED = false; }
    void put(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_->set(key, value)); }
    void set_password(std::string_view password) {
        auto hash = hash_password(password);
        ASSERT_TRUE(hash);
        put(kTrayPasswordHashKey, *hash);
    }
    // A prompt stand-in that types `answer` (or cancels when null) and counts its calls.
    PasswordPrompt typing(const char* answer) {
        return [this, answer]() -> std::unique_ptr<WipedText> {
            ++prompts_;
            return answer ? std::make_unique<WipedText>(answer) : nullptr;
        };
    }
    std::string stored_hash() { return settings_->get(kTrayPasswordHashKey)->value_or(""); }

    std::unique_ptr<database::SettingsRepository> settings_;
    int prompts_ = 0;
};

TEST_F(PasswordGuardTest, WindowLockRulesTable) {
    struct Case {
        std::optional<std::string> hash_password;  // nullopt: no hash row; "": empty hash row
        std::optional<std::string> enabled;
        bool unlocked;
        bool asks;
        const char* what;
    };
    const Case cases[] = {
        {"pw", "true", false, true, "locked"},
        {"pw", "true", true, false, "unlocked this run"},
        {"pw", "True", false, false, "enabled in capitals is not on"},
        {"pw", std::nullopt, false, false, "enabled missing"},
        {std::nullopt, "true", false, false, "no password"},
        {"", "true", false, false, "empty stored hash"},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM settings");
        if (c.hash_password) {
            if (c.hash_password->empty())
                put(kTrayPasswordHashKey, "");
            else
                set_password(*c.hash_password);
        }
        if (c.enabled) put(kTrayPasswordEnabledKey, *c.enabled);
        TRAY_UNLOCKED = c.unlocked;
        prompts_ = 0;
        const GuardResult r = check_password_guard(*settings_, Guard::Clipboard, typing(nullptr));
        EXPECT_EQ(prompts_, c.asks ? 1 : 0) << c.what;
        EXPECT_EQ(r.outcome, c.asks ? GuardOutcome::Stopped : GuardOutcome::Open) << c.what;
    }
}

TEST_F(PasswordGuardTest, RightPasswordUnlocksTheTrayWrongOneOpensNothing) {
    set_password(" two words ");
    put(kTrayPasswordEnabledKey, "true");
    EXPECT_EQ(check_password_guard(*settings_, Guard::Captures, typing("two words")).outcome,
              GuardOutcome::WrongPassword);  // the blanks are part of the password
    EXPECT_FALSE(TRAY_UNLOCKED);
    const GuardResult ok = check_password_guard(*settings_, Guard::Captures, typing(" two words "));
    EXPECT_EQ(ok.outcome, GuardOutcome::Open);
    EXPECT_TRUE(ok.unlocked_now);
    EXPECT_TRUE(TRAY_UNLOCKED);
    prompts_ = 0;
    EXPECT_EQ(check_password_guard(*settings_, Guard::Clipboard, typing(nullptr)).outcome, GuardOutcome::Open);
    EXPECT_EQ(prompts_, 0);  // the other window opens without asking again
}

TEST_F(PasswordGuardTest, SettingsAskEveryTimeAndDoNotUnlockTheTray) {
    set_password("pw");
    put(kSettingsPasswordEnabledKey, "true");
    TRAY_UNLOCKED = true;
    const GuardResult r = check_password_guard(*settings_, Guard::Settings, typing("pw"));
    EXPECT_EQ(r.outcome, GuardOutcome::Open);
    EXPECT_FALSE(r.unlocked_now);
    EXPECT_EQ(prompts_, 1);
    TRAY_UNLOCKED = false;
    EXPECT_EQ(check_password_guard(*settings_, Guard::Settings, typing("pw")).outcome, GuardOutcome::Open);
    EXPECT_FALSE(TRAY_UNLOCKED);
}

TEST_F(PasswordGuardTest, UnlockItemNeedsAStoredPassword) {
    EXPECT_EQ(check_password_guard(*settings_, Guard::Tray, typing("pw")).outcome, GuardOutcome::Stopped);
    EXPECT_EQ(prompts_, 0);
    set_password("pw");  // the unlock item asks even while the lock is switched off
    EXPECT_EQ(check_password_guard(*settings_, Guard::Tray, typing("pw")).outcome, GuardOutcome::Open);
    EXPECT_TRUE(TRAY_UNLOCKED);
}

TEST_F(PasswordGuardTest, UnreadableLockKeysFailClosedWithoutAPrompt) {
    set_password("pw");
    put(kTrayPasswordEnabledKey, "true");
    exec("ALTER TABLE settings RENAME TO settings_gone");
    for (Guard g : {Guard::Clipboard, Guard::Captures, Guard::Settings, Guard::Tray})
        EXPECT_EQ(check_password_guard(*settings_, g, typing("pw")).outcome, GuardOutcome::Stopped);
    EXPECT_EQ(prompts_, 0);
    EXPECT_FALSE(TRAY_UNLOCKED);
    EXPECT_TRUE(tray_password_present(*settings_));  // unknown counts as present: ask first
}

TEST_F(PasswordGuardTest, LegacyHashOpensOnceAndIsReplacedByArgon) {
    put(kTrayPasswordHashKey, kLegacySecret);
    put(kTrayPasswordEnabledKey, "true");
    EXPECT_EQ(check_password_guard(*settings_, Guard::Clipboard, typing("wrong")).outcome, GuardOutcome::WrongPassword);
    EXPECT_EQ(stored_hash(), kLegacySecret);  // a wrong password changes nothing
    EXPECT_EQ(check_password_guard(*settings_, Guard::Clipboard, typing("secret")).outcome, GuardOutcome::Open);
    const std::string upgraded = stored_hash();
    EXPECT_TRUE(upgraded.starts_with("$argon2id$"));
    EXPECT_TRUE(verify_password("secret", upgraded));
}

TEST_F(PasswordGuardTest, ChangingAndRemovingThePassword) {
    ASSERT_TRUE(set_tray_password(*settings_, "first", ""));  // none stored: no current one needed
    EXPECT_TRUE(verify_password("first", stored_hash()));
    auto refused = set_tray_password(*settings_, "second", "wrong");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Current password is incorrect");
    EXPECT_TRUE(verify_password("first", stored_hash()));
    ASSERT_TRUE(set_tray_password(*settings_, "second", "first"));
    EXPECT_TRUE(verify_password("second", stored_hash()));

    put(kTrayPasswordEnabledKey, "true");
    put(kSettingsPasswordEnabledKey, "true");
    TRAY_UNLOCKED = true;
    remove_tray_password(*settings_);
    EXPECT_FALSE(settings_->get(kTrayPasswordHashKey)->has_value());
    EXPECT_EQ(settings_->get(kTrayPasswordEnabledKey)->value_or(""), "false");
    EXPECT_EQ(settings_->get(kSettingsPasswordEnabledKey)->value_or(""), "false");
    EXPECT_FALSE(TRAY_UNLOCKED);
    EXPECT_FALSE(tray_password_present(*settings_));
}

}  // namespace
}  // namespace moxu
