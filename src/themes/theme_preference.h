#pragma once

namespace moxu {

// The user's theme choice (the `theme` setting): light, dark, or whatever the system says.
enum class ThemePreference { Light = 0, Dark = 1, System = 2 };

}  // namespace moxu
