#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace moxu::platform {

// "Open with Moxu Notes" for image files: a desktop entry with the image MIME types in the
// user's applications folder. Registering again replaces the entry; removing a missing entry
// is a success.
Status register_open_with(const std::filesystem::path& executable);
Status unregister_open_with();
bool is_open_with_registered();

// Starting with the user's session: an autostart desktop entry that runs the executable with
// "--minimized". Disabling a missing entry is a success.
Status enable_start_with_login(const std::filesystem::path& executable);
Status disable_start_with_login();
// Whether the session will start the program; an error only when the entry cannot be looked at.
Result<bool> is_start_with_login_enabled();

// The program's launcher: a desktop entry in the user's applications folder, so that the
// desktop's menus, launchers and docks offer the program. Removing a missing entry is a success.
Status create_desktop_launcher(const std::filesystem::path& executable);
Status remove_desktop_launcher();
std::optional<std::filesystem::path> desktop_launcher_entry_path();

// Where the two entries live; nothing when the user's folders are unknown.
std::optional<std::filesystem::path> open_with_entry_path();
std::optional<std::filesystem::path> start_with_login_entry_path();

// One argument of an Exec line, quoted so that any path reaches the program unchanged.
std::string desktop_exec_argument(std::string_view argument);

}  // namespace moxu::platform
