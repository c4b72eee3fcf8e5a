#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace moxu {

inline constexpr std::string_view kProductFolder = "moxu-notes-tray";

// Where a diagnostic file named `name` may go, in order: the user's data folder, our own
// per-user temporary folder, then `name` in the current folder.
std::vector<std::filesystem::path> diagnostic_candidates(std::string_view name);

// Writes (replacing) the first candidate that can be created. Never fails towards the caller.
// Files are created 0600 and never through a symbolic link.
void write_diagnostic_file(std::string_view name, std::string_view text);

// $XDG_DATA_HOME, else $HOME/.local/share; empty when neither is known.
std::filesystem::path user_data_home();
// $TMPDIR (else /tmp) / "moxu-notes-tray-<uid>", created 0700; empty when it is not ours
// (a symlink, someone else's, or open to others).
std::filesystem::path private_temp_folder();

}  // namespace moxu
