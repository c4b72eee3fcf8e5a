/*
 * Checks how rows of the settings table turn into a typed settings record and back, against the
 * real database that the fixture opens. Tests arrange rows one key at a time or save a whole
 * record, then load and compare. Raw SQL from the fixture clears the table between cases and
 * plants a trigger that makes a save fail halfway. Log captures cover the lines written while
 * loading and storing, including that a secret value stays out of them.
 */
#include "database/settings_repository.h"

#include <functional>

#include "core/log.h"
#include "database/repository_fixture.h"

namespace moxu::database {
namespace {

class SettingsRepositoryTest : public test::RepositoryTest {
protected:
    // Builds a new repository on each call over the shared connection, so a value read back has
    // passed through a different object from the one that wrote it.
    SettingsRepository repo() { return SettingsRepository(connection_); }
    // The assertion returns from this helper alone. A failed write marks the test as failed, but
    // the calling test carries on with its next line.
    void put(const std::string& key, const std::string& value) {
        auto st = repo().set(key, value);
        ASSERT_TRUE(st) << st.error().render();
    }
    // On a failed load the error is recorded and a fresh record is returned, so callers can go on
    // comparing fields without touching an empty result.
    UserSettings load() {
        auto s = repo().load_user_settings();
        EXPECT_TRUE(s) << s.error().render();
        return s ? *s : UserSettings{};
    }
};

TEST_F(SettingsRepositoryTest, EmptyTableGivesEveryDefault) {
    const UserSettings loaded = load();
    EXPECT_EQ(loaded, UserSettings::defaults());
    // This default depends on the environment: it lies under the temporary home of the fixture,
    // not under the home of whoever runs the tests.
    EXPECT_EQ(loaded.capture_screenshots_folder, home_.path() / "Pictures" / "Moxu Notes");
    EXPECT_EQ(loaded.hotkey_settings.screen_capture, "Ctrl+Shift+S");
    // A missing row gives 60, whereas a row that cannot be parsed gives 10, as the next test
    // shows. The two fallbacks are separate and must not be merged.
    EXPECT_EQ(loaded.clipboard_auto_clear_delay, 60u);
}

TEST_F(SettingsRepositoryTest, StoredFormsAreReadByTheirRules) {
    // The rows are kept as a list of pairs, not a map, because their insertion order is part of
    // what the alias cases test.
    struct Case {
        std::vector<std::pair<std::string, std::string>> rows;
        std::function<bool(const UserSettings&)> holds;
        const char* what;
    };
    // For example, 70000 does not fit a 16-bit port and gives 8889 instead of wrapping to 4464. An
    // alias such as auto_start counts when it stands alone, but the proper key wins whichever of
    // the two was inserted first.
    const Case cases[] = {
        {{{"clipboard_auto_clear_delay", "abc"}}, [](auto& s) { return s.clipboard_auto_clear_delay == 10; }, "unparsable delay gives 10"},
        {{{"clipboard_auto_clear_delay", "+5"}}, [](auto& s) { return s.clipboard_auto_clear_delay == 5; }, "plus sign"},
        {{{"clipboard_auto_clear_delay", " 5"}}, [](auto& s) { return s.clipboard_auto_clear_delay == 10; }, "white space"},
        {{{"server_port", "70000"}}, [](auto& s) { return s.server_port == 8889; }, "too large for the field"},
        {{{"ocr_quality", "2"}}, [](auto& s) { return s.ocr_quality == 2; }, "small count"},
        {{{"theme", "Dark"}}, [](auto& s) { return s.theme == ThemePreference::System; }, "enum in other case"},
        {{{"theme", "dark"}}, [](auto& s) { return s.theme == ThemePreference::Dark; }, "enum"},
        {{{"capture_selection_border_color", "neon\\u005fblue"}},
         [](auto& s) { return s.capture_selection_border_color == SelectionBorderColor::NeonBlue; }, "JSON escape decoded"},
        {{{"language", "pt"}}, [](auto& s) { return s.language == Language::Portuguese; }, "language code"},
        {{{"start_with_windows", "True"}}, [](auto& s) { return s.start_with_windows; }, "bool case matters"},
        {{{"show_qr_on_startup", "true"}}, [](auto& s) { return s.show_qr_on_startup; }, "bool"},
        {{{"preferred_ip", "   "}}, [](auto& s) { return !s.preferred_ip; }, "blank optional text"},
        {{{"preferred_ip", " 10.0.0.2 "}}, [](auto& s) { return s.preferred_ip == "10.0.0.2"; }, "trimmed optional text"},
        {{{"ocr_installed_languages", "eng"}}, [](auto& s) { return s.ocr_installed_languages == std::vector<std::string>{"eng"}; }, "list not JSON"},
        {{{"ocr_installed_languages", "[]"}}, [](auto& s) { return s.ocr_installed_languages.empty(); }, "empty list"},
        {{{"clipboard_blocklist", "[\"keepassxc\",\"1password\"]"}},
         [](auto& s) { return s.clipboard_blocklist == std::vector<std::string>{"keepassxc", "1password"}; }, "list"},
        {{{"clipboard_blocklist", "[1]"}}, [](auto& s) { return s.clipboard_blocklist.empty(); }, "list of non-strings"},
        {{{"capture_screenshots_folder", "  "}}, [](auto& s) { return s.capture_screenshots_folder == UserSettings::defaults().capture_screenshots_folder; }, "blank path"},
        {{{"ocr_default_language", " por "}}, [](auto& s) { return s.ocr_default_language == " por "; }, "text unchanged"},
        {{{"auto_start", "false"}}, [](auto& s) { return !s.start_with_windows; }, "alias alone"},
        {{{"auto_start", "false"}, {"start_with_windows", "true"}}, [](auto& s) { return s.start_with_windows; }, "alias then key"},
        {{{"start_with_windows", "true"}, {"auto_start", "false"}}, [](auto& s) { return s.start_with_windows; }, "key then alias"},
        {{{"clipboard_smart_detect_cpf_cnpj", "false"}}, [](auto& s) { return !s.clipboard_smart_detect_national_id; }, "national id alias"},
        {{{"clipboard_window_max_items", "50"}}, [](auto& s) { return s.clipboard_window_max_items == 50; }, "window items kept"},
    };
    for (const auto& c : cases) {
        // Without this, a row from an earlier case would still be there and could decide the
        // outcome of a later one.
        exec("DELETE FROM settings");
        for (const auto& [k, v] : c.rows) put(k, v);
        EXPECT_TRUE(c.holds(load())) << c.what;
    }
}

TEST_F(SettingsRepositoryTest, LegacyAndUnknownKeysAreLoggedNotFatal) {
    put("confirm.exit_app", "false");
    put("wizard_completed", "true");
    put("update_last_check_day", "day-20000");
    // Starts after the writes, because storing a key logs a line as well. The counts below then
    // cover the load alone.
    log::Capture capture;
    load();
    EXPECT_EQ(capture.count(log::Level::debug, "⚠️ Unknown setting key: update_last_check_day"), 1u);
    EXPECT_EQ(capture.count(log::Level::debug, "Ignoring legacy key: wizard_completed"), 1u);
    // A confirm key has no field in the record checked here, yet it must not be reported as
    // unknown.
    EXPECT_EQ(capture.count_containing(log::Level::debug, "Unknown setting key: confirm"), 0u);
}

TEST_F(SettingsRepositoryTest, FullRecordRoundTripsAndAbsentOptionalDeletesItsRow) {
    UserSettings s = UserSettings::defaults();
    s.start_with_windows = false;
    s.language = Language::Chinese;
    s.theme = ThemePreference::Light;
    s.ui_density = UiDensity::Comfortable;
    s.server_port = 9001;
    s.preferred_ip = "192.0.2.7";
    // Larger than 4294967295, so a field or conversion of 32 bits anywhere on the way would show
    // up.
    s.clipboard_history_max_items = 12345678901ull;
    // Zero must survive as a value of its own, apart from the default of 60 and the parse fallback
    // of 10.
    s.clipboard_auto_clear_delay = 0;
    // The quotes inside the second entry have to be escaped in the stored list and restored on
    // reading.
    s.clipboard_blocklist = {"keepassxc", "a \"quoted\" name"};
    s.capture_selection_border_color = SelectionBorderColor::ElectricYellow;
    s.capture_screenshots_folder = "/tmp/shots folder";
    s.ocr_secondary_language = "por";
    s.ocr_installed_languages = {};
    s.ocr_quality = 2;
    s.hotkey_settings.quit = "Ctrl+Alt+Q";
    s.clipboard_window_max_items = 50;
    ASSERT_TRUE(repo().save_user_settings(s));
    EXPECT_EQ(load(), s);

    s.preferred_ip.reset();
    ASSERT_TRUE(repo().save_user_settings(s));
    auto row = repo().get("preferred_ip");
    ASSERT_TRUE(row);
    // Two layers: the result says that the lookup worked, and the optional inside it says that
    // there is no such row.
    EXPECT_FALSE(*row);
    EXPECT_EQ(load(), s);
}

TEST_F(SettingsRepositoryTest, FailedSaveLeavesTheTableAsItWas) {
    UserSettings before = UserSettings::defaults();
    before.server_port = 1234;
    ASSERT_TRUE(repo().save_user_settings(before));
    // ABORT undoes just the statement that failed, so rows written earlier in the same save vanish
    // only if the whole save is rolled back.
    exec("CREATE TRIGGER fail_blocklist BEFORE INSERT ON settings WHEN NEW.key = 'clipboard_blocklist' "
         "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    UserSettings after = before;
    after.server_port = 4321;            // written before the failing key
    after.hotkey_settings.quit = "F12";  // written after it
    auto st = repo().save_user_settings(after);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "injected failure");
    exec("DROP TRIGGER fail_blocklist");
    // The port must still be 1234. A value of 4321 would mean that half of the save had stayed.
    EXPECT_EQ(load(), before);
}

TEST_F(SettingsRepositoryTest, SingleKeysAndSecretsStayOutOfTheLog) {
    auto missing = repo().get("never_written");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    // Removing a key that has no row counts as success.
    EXPECT_TRUE(repo().remove("never_written"));
    // Open across the writes and the reads below, so a secret leaked by either would be caught.
    log::Capture capture;
    put("security.tray_password_hash", "argon2id$secret-hash");
    put("confirm.exit_app", "false");
    put("confirm.exit_app", "true");
    EXPECT_EQ(*repo().get("confirm.exit_app"), "true");
    EXPECT_EQ(*repo().get("security.tray_password_hash"), "argon2id$secret-hash");
    EXPECT_FALSE(capture.contains("secret-hash"));
    EXPECT_EQ(capture.count(log::Level::debug, "⚙️ Setting updated: security.tray_password_hash"), 1u);
}

}  // namespace
}  // namespace moxu::database
