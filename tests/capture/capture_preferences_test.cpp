#include "capture/capture_preferences.h"

#include "core/log.h"
#include "database/repository_fixture.h"

namespace moxu {
namespace {

class CapturePreferencesTest : public test::RepositoryTest {
protected:
    database::SettingsRepository settings() { return database::SettingsRepository(connection_); }
    std::vector<std::pair<std::string, std::string>> shown;
    NotifyFn recorder() {
        return [this](std::string_view t, std::string_view b) { shown.emplace_back(t, b); };
    }
};

TEST_F(CapturePreferencesTest, StoredPreferencesAndFallbacksWhenTheTableCannotBeRead) {
    ASSERT_TRUE(settings().set("capture_blur_mode", "fast"));
    ASSERT_TRUE(settings().set("capture_tool_color", "white"));
    ASSERT_TRUE(settings().set("capture_selection_border_color", "green"));
    EXPECT_EQ(load_blur_mode_preference(settings()), BlurMode::Fast);
    EXPECT_EQ(load_capture_color_preference(settings()), CaptureToolColor::White);
    EXPECT_EQ(load_selection_border_color_preference(settings()), SelectionBorderColor::Green);

    exec("ALTER TABLE settings RENAME TO settings_gone");
    log::Capture capture;
    EXPECT_EQ(load_blur_mode_preference(settings()), BlurMode::Strong);
    EXPECT_EQ(load_capture_color_preference(settings()), CaptureToolColor::Red);
    EXPECT_EQ(load_selection_border_color_preference(settings()), SelectionBorderColor::Violet);
    EXPECT_EQ(capture.count_containing(log::Level::warn, "⚠️ Failed to load blur mode preference from settings: no such table"), 1u);
    EXPECT_EQ(capture.count_containing(log::Level::warn, "⚠️ Failed to load capture color preference from settings: "), 1u);
    EXPECT_EQ(capture.count_containing(log::Level::warn, "⚠️ Failed to load selection border color preference from settings: "), 1u);
    capture.clear();
    EXPECT_FALSE(is_automation_toolbar_enabled(settings()));  // failed read: false, no log
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(CapturePreferencesTest, ToolbarFlagIsTrueOnlyForExactlyTrue) {
    EXPECT_FALSE(is_automation_toolbar_enabled(settings()));
    const std::pair<const char*, bool> cases[] = {{"true", true}, {"TRUE", false}, {"yes", false}, {"1", false}, {" true", false}};
    for (auto [value, expected] : cases) {
        ASSERT_TRUE(settings().set("automation.toolbar_enabled", value));
        EXPECT_EQ(is_automation_toolbar_enabled(settings()), expected) << value;
    }
}

TEST_F(CapturePreferencesTest, CaptureErrorNotices) {
    notify_capture_error(settings(), Error("Selection cancelled"), recorder());
    ASSERT_TRUE(settings().set("confirm.notify_capture_canceled", "false"));
    notify_capture_error(settings(), Error("Save dialog Canceled"), recorder());
    notify_capture_error(settings(), Error("Failed to grab screen").context("Capture failed"), recorder());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{"Capture Canceled", "Screen capture was canceled"}));
    EXPECT_EQ(shown[1], (std::pair<std::string, std::string>{"Screenshot Failed", "Error: Capture failed"}));
}

}  // namespace
}  // namespace moxu
