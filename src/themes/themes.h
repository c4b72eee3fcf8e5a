#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/channels.h"
#include "platform/system_theme.h"
#include "themes/theme_preference.h"

namespace moxu {

// The theme in use.
enum class ResolvedTheme { Light = 0, Dark = 1 };

// The app mode the toolkit is asked for; only ForceDark and ForceLight are used.
enum class PreferredAppMode { Default = 0, AllowDark = 1, ForceDark = 2, ForceLight = 3, Max = 4 };

// Log names: "Light", "Dark", "System"; "Light", "Dark"; "Default" ... "Max".
std::string_view theme_preference_name(ThemePreference preference);
std::string_view resolved_theme_name(ResolvedTheme theme);
std::string_view preferred_app_mode_name(PreferredAppMode mode);

// Light and Dark stand; System asks the desktop, and Light when the desktop cannot say.
ResolvedTheme resolve_theme(ThemePreference preference, platform::SystemTheme& system);
ResolvedTheme resolve_theme(ThemePreference preference);

// Asks the toolkit to draw our own menus and dialogs in the theme's mode. Never fails: without a
// toolkit to ask, the program keeps the toolkit's default look.
void apply_windows_theme(ResolvedTheme theme, platform::SystemTheme& system);

// The theme state shared by every window: the user's preference, the theme it resolves to and
// the windows that want to hear of a change.
class ThemeManager {
public:
    static std::shared_ptr<ThemeManager> create(ThemePreference preference);
    static std::shared_ptr<ThemeManager> create(ThemePreference preference,
                                                std::shared_ptr<platform::SystemTheme> system);

    ResolvedTheme resolved_theme() const;
    ThemePreference preference() const;

    // A receiver whose first message is the current theme; every effective change follows.
    // Dropping the receiver ends the subscription.
    MpscReceiver<ResolvedTheme> subscribe();

    void set_theme(ThemePreference preference);

    // Subscriptions not yet known to be dropped (a dropped one goes at the next change).
    size_t subscriber_count() const;

    ThemeManager(const ThemeManager&) = delete;
    ThemeManager& operator=(const ThemeManager&) = delete;

private:
    ThemeManager(ThemePreference preference, ResolvedTheme resolved, std::shared_ptr<platform::SystemTheme> system);

    const std::shared_ptr<platform::SystemTheme> system_;
    mutable std::mutex subscribers_mutex_;
    std::vector<MpscSender<ResolvedTheme>> subscribers_;
    mutable std::shared_mutex preference_mutex_;
    ThemePreference preference_;
    mutable std::shared_mutex resolved_mutex_;
    ResolvedTheme resolved_;
};

}  // namespace moxu
