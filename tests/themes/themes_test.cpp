#include "themes/themes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"

namespace moxu {
namespace {

using log::Level;

// The desktop as the theme rules see it: a readable (or unreadable) light/dark value and a
// toolkit that records each app-mode request.
class FakeSystemTheme final : public platform::SystemTheme {
public:
    std::optional<std::uint32_t> apps_use_light_theme = 1;  // nullopt: the read fails
    bool toolkit_available = true;

    Result<std::uint32_t> read_apps_use_light_theme() override {
        ++reads;
        if (!apps_use_light_theme) return fail("no colour-scheme source");
        return *apps_use_light_theme;
    }
    Status set_app_dark_mode(bool dark) override {
        std::lock_guard lock(mutex);
        app_modes.push_back(dark);
        if (!toolkit_available) return fail("GTK is not initialised");
        return ok();
    }
    std::vector<bool> modes() {
        std::lock_guard lock(mutex);
        return app_modes;
    }

    std::atomic<int> reads{0};
    std::mutex mutex;
    std::vector<bool> app_modes;
};

std::vector<ResolvedTheme> drain(MpscReceiver<ResolvedTheme>& rx) {
    std::vector<ResolvedTheme> out;
    while (auto v = rx.try_recv()) out.push_back(*v);
    return out;
}

struct ResolveCase {
    const char* name;
    ThemePreference preference;
    std::optional<std::uint32_t> system_value;
    ResolvedTheme expected;
    Level log_level;
    const char* log_text;  // nullptr: the desktop is not asked
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class ResolveTheme : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTheme, FollowsThePreferenceAndTheDesktop) {
    const auto& c = GetParam();
    FakeSystemTheme system;
    system.apps_use_light_theme = c.system_value;
    log::Capture logs;
    EXPECT_EQ(resolve_theme(c.preference, system), c.expected);
    if (c.log_text == nullptr) {
        EXPECT_EQ(system.reads.load(), 0);
    } else {
        EXPECT_EQ(system.reads.load(), 1);
        EXPECT_EQ(logs.count(c.log_level, c.log_text), 1u);
    }
    EXPECT_EQ(logs.count(Level::debug, fmt::format("🎨 resolve_theme({}) = {}", theme_preference_name(c.preference),
                                                   resolved_theme_name(c.expected))),
              1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveTheme,
    ::testing::Values(
        ResolveCase{"LightStands", ThemePreference::Light, 0, ResolvedTheme::Light, Level::info, nullptr},
        ResolveCase{"DarkStands", ThemePreference::Dark, 1, ResolvedTheme::Dark, Level::info, nullptr},
        ResolveCase{"SystemDark", ThemePreference::System, 0, ResolvedTheme::Dark, Level::info,
                    "🎨 System theme detected: DARK (AppsUseLightTheme=0)"},
        ResolveCase{"SystemLight", ThemePreference::System, 1, ResolvedTheme::Light, Level::info,
                    "🎨 System theme detected: LIGHT (AppsUseLightTheme=1)"},
        ResolveCase{"SystemAnyNonZeroIsLight", ThemePreference::System, 2, ResolvedTheme::Light, Level::info,
                    "🎨 System theme detected: LIGHT (AppsUseLightTheme=2)"},
        ResolveCase{"SystemUnreadableIsLight", ThemePreference::System, std::nullopt, ResolvedTheme::Light,
                    Level::warn, "⚠️ Failed to read system theme from registry, defaulting to LIGHT"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThemeManager, SystemPreferenceWithDarkDesktopStartsDarkAndSetsTheAppMode) {
    auto system = std::make_shared<FakeSystemTheme>();
    system->apps_use_light_theme = 0;
    log::Capture logs;
    auto manager = ThemeManager::create(ThemePreference::System, system);
    EXPECT_EQ(manager->resolved_theme(), ResolvedTheme::Dark);
    EXPECT_EQ(manager->preference(), ThemePreference::System);
    EXPECT_EQ(system->modes(), std::vector<bool>{true});
    EXPECT_EQ(logs.count(Level::info, "🎨 ThemeManager::new - Selected: System, Resolved: Dark"), 1u);
    EXPECT_EQ(logs.count(Level::info, "Applying Windows theme: Dark -> ForceDark"), 1u);
    EXPECT_EQ(logs.count(Level::info, "Theme applied successfully via SetPreferredAppMode"), 1u);
}

TEST(ThemeManager, SubscriberFirstReceivesTheCurrentTheme) {
    auto system = std::make_shared<FakeSystemTheme>();
    auto manager = ThemeManager::create(ThemePreference::Dark, system);
    auto rx = manager->subscribe();
    EXPECT_EQ(drain(rx), std::vector<ResolvedTheme>{ResolvedTheme::Dark});
}

TEST(ThemeManager, UnchangedThemeSendsNothingAndLeavesTheAppModeAlone) {
    auto system = std::make_shared<FakeSystemTheme>();
    system->apps_use_light_theme = 1;
    auto manager = ThemeManager::create(ThemePreference::Light, system);
    auto rx = manager->subscribe();
    drain(rx);
    log::Capture logs;
    manager->set_theme(ThemePreference::System);
    EXPECT_EQ(logs.count(Level::info, "🎨 ThemeManager::set_theme - Selection: System, Resolved: Light"), 1u);
    EXPECT_EQ(logs.count(Level::info, "🎨 Theme unchanged: Light"), 1u);
    EXPECT_EQ(logs.count_containing(Level::info, "Applying Windows theme"), 0u);
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_EQ(system->modes().size(), 1u);  // only the one from start-up
    EXPECT_EQ(manager->preference(), ThemePreference::System);
    EXPECT_EQ(manager->resolved_theme(), ResolvedTheme::Light);
}

TEST(ThemeManager, ChangeReachesLiveSubscribersAndPrunesDroppedOnes) {
    auto system = std::make_shared<FakeSystemTheme>();
    auto manager = ThemeManager::create(ThemePreference::Light, system);
    auto first = manager->subscribe();
    std::optional<MpscReceiver<ResolvedTheme>> closed_window(manager->subscribe());
    auto third = manager->subscribe();
    EXPECT_EQ(manager->subscriber_count(), 3u);
    closed_window.reset();

    log::Capture logs;
    manager->set_theme(ThemePreference::Dark);
    EXPECT_EQ(logs.count(Level::info, "🎨 Theme changed from Light to Dark"), 1u);
    EXPECT_EQ(logs.count(Level::info, "Applying Windows theme: Dark -> ForceDark"), 1u);
    EXPECT_EQ(drain(first), (std::vector<ResolvedTheme>{ResolvedTheme::Light, ResolvedTheme::Dark}));
    EXPECT_EQ(drain(third), (std::vector<ResolvedTheme>{ResolvedTheme::Light, ResolvedTheme::Dark}));
    EXPECT_EQ(manager->subscriber_count(), 2u);
    EXPECT_EQ(system->modes(), (std::vector<bool>{false, true}));

    manager->set_theme(ThemePreference::Light);
    EXPECT_EQ(drain(first), std::vector<ResolvedTheme>{ResolvedTheme::Light});
    EXPECT_EQ(drain(third), std::vector<ResolvedTheme>{ResolvedTheme::Light});
}

TEST(ThemeManager, WithoutAToolkitEveryApplyWarnsAndNothingElseHappens) {
    auto system = std::make_shared<FakeSystemTheme>();
    system->toolkit_available = false;
    log::Capture logs;
    auto manager = ThemeManager::create(ThemePreference::Light, system);
    auto rx = manager->subscribe();
    manager->set_theme(ThemePreference::Dark);
    EXPECT_EQ(logs.count(Level::warn, "SetPreferredAppMode failed, trying legacy AllowDarkModeForApp"), 2u);
    EXPECT_EQ(logs.count(Level::info, "Theme applied successfully via SetPreferredAppMode"), 0u);
    EXPECT_EQ(manager->resolved_theme(), ResolvedTheme::Dark);
    EXPECT_EQ(drain(rx), (std::vector<ResolvedTheme>{ResolvedTheme::Light, ResolvedTheme::Dark}));
}

TEST(ThemeManager, ConcurrentChangesAndSubscriptionsEndInAConsistentState) {
    auto system = std::make_shared<FakeSystemTheme>();
    auto manager = ThemeManager::create(ThemePreference::Light, system);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t % 2 == 0) {
                    manager->set_theme(i % 2 ? ThemePreference::Dark : ThemePreference::Light);
                } else {
                    auto rx = manager->subscribe();
                    auto first = rx.try_recv();
                    if (!first) ADD_FAILURE() << "a new subscription holds no current theme";
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    manager->set_theme(ThemePreference::Dark);
    manager->set_theme(ThemePreference::Light);
    EXPECT_EQ(manager->subscriber_count(), 0u);
    EXPECT_EQ(manager->resolved_theme(), ResolvedTheme::Light);
}

}  // namespace
}  // namespace moxu
