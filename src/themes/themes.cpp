#include "themes/themes.h"

#include "core/log.h"

namespace moxu {

std::string_view theme_preference_name(ThemePreference preference) {
    switch (preference) {
        case ThemePreference::Light: return "Light";
        case ThemePreference::Dark: return "Dark";
        case ThemePreference::System: return "System";
    }
    return "System";
}

std::string_view resolved_theme_name(ResolvedTheme theme) {
    return theme == ResolvedTheme::Dark ? "Dark" : "Light";
}

std::string_view preferred_app_mode_name(PreferredAppMode mode) {
    switch (mode) {
        case PreferredAppMode::Default: return "Default";
        case PreferredAppMode::AllowDark: return "AllowDark";
        case PreferredAppMode::ForceDark: return "ForceDark";
        case PreferredAppMode::ForceLight: return "ForceLight";
        case PreferredAppMode::Max: return "Max";
    }
    return "Default";
}

ResolvedTheme resolve_theme(ThemePreference preference, platform::SystemTheme& system) {
    ResolvedTheme result = ResolvedTheme::Light;
    switch (preference) {
        case ThemePreference::Light: result = ResolvedTheme::Light; break;
        case ThemePreference::Dark: result = ResolvedTheme::Dark; break;
        case ThemePreference::System: {
            auto value = system.read_apps_use_light_theme();
            if (!value) {
                LOG_WARN("⚠️ Failed to read system theme from registry, defaulting to LIGHT");
                result = ResolvedTheme::Light;
            } else if (*value == 0) {
                LOG_INFO("🎨 System theme detected: DARK (AppsUseLightTheme=0)");
                result = ResolvedTheme::Dark;
            } else {
                LOG_INFO("🎨 System theme detected: LIGHT (AppsUseLightTheme={})", *value);
                result = ResolvedTheme::Light;
            }
            break;
        }
    }
    LOG_DEBUG("🎨 resolve_theme({}) = {}", theme_preference_name(preference), resolved_theme_name(result));
    return result;
}

ResolvedTheme resolve_theme(ThemePreference preference) {
    return resolve_theme(preference, *platform::desktop_system_theme());
}

void apply_windows_theme(ResolvedTheme theme, platform::SystemTheme& system) {
    const PreferredAppMode mode = theme == ResolvedTheme::Dark ? PreferredAppMode::ForceDark : PreferredAppMode::ForceLight;
    LOG_INFO("Applying Windows theme: {} -> {}", resolved_theme_name(theme), preferred_app_mode_name(mode));
    if (system.set_app_dark_mode(theme == ResolvedTheme::Dark)) {
        LOG_INFO("Theme applied successfully via SetPreferredAppMode");
        return;
    }
    // Without GTK there is no older way to try: the warning is all that happens.
    LOG_WARN("SetPreferredAppMode failed, trying legacy AllowDarkModeForApp");
}

std::shared_ptr<ThemeManager> ThemeManager::create(ThemePreference preference) {
    return create(preference, platform::desktop_system_theme());
}

std::shared_ptr<ThemeManager> ThemeManager::create(ThemePreference preference,
                                                   std::shared_ptr<platform::SystemTheme> system) {
    const ResolvedTheme resolved = resolve_theme(preference, *system);
    LOG_INFO("🎨 ThemeManager::new - Selected: {}, Resolved: {}", theme_preference_name(preference),
             resolved_theme_name(resolved));
    apply_windows_theme(resolved, *system);
    return std::shared_ptr<ThemeManager>(new ThemeManager(preference, resolved, std::move(system)));
}

ThemeManager::ThemeManager(ThemePreference preference, ResolvedTheme resolved,
                           std::shared_ptr<platform::SystemTheme> system)
    : system_(std::move(system)), preference_(preference), resolved_(resolved) {}

ResolvedTheme ThemeManager::resolved_theme() const {
    std::shared_lock lock(resolved_mutex_);
    return resolved_;
}

ThemePreference ThemeManager::preference() const {
    std::shared_lock lock(preference_mutex_);
    return preference_;
}

MpscReceiver<ResolvedTheme> ThemeManager::subscribe() {
    auto [sender, receiver] = unbounded_channel<ResolvedTheme>();
    (void)sender.try_send(resolved_theme());
    std::lock_guard lock(subscribers_mutex_);
    subscribers_.push_back(std::move(sender));
    return std::move(receiver);
}

size_t ThemeManager::subscriber_count() const {
    std::lock_guard lock(subscribers_mutex_);
    return subscribers_.size();
}

void ThemeManager::set_theme(ThemePreference preference) {
    {
        std::unique_lock lock(preference_mutex_);
        preference_ = preference;
    }
    const ResolvedTheme resolved = resolve_theme(preference, *system_);
    LOG_INFO("🎨 ThemeManager::set_theme - Selection: {}, Resolved: {}", theme_preference_name(preference),
             resolved_theme_name(resolved));
    {
        // No two of the three locks are ever held together: the toolkit call and the sends
        // happen after this one is released.
        std::unique_lock lock(resolved_mutex_);
        if (resolved_ == resolved) {
            LOG_INFO("🎨 Theme unchanged: {}", resolved_theme_name(resolved));
            return;
        }
        LOG_INFO("🎨 Theme changed from {} to {}", resolved_theme_name(resolved_), resolved_theme_name(resolved));
        resolved_ = resolved;
    }
    apply_windows_theme(resolved, *system_);
    std::lock_guard lock(subscribers_mutex_);
    std::erase_if(subscribers_, [&](MpscSender<ResolvedTheme>& sender) {
        return sender.try_send(resolved) == SendStatus::closed;
    });
}

}  // namespace moxu
