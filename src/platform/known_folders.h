#pragma once

#include <filesystem>
#include <optional>

namespace moxu::platform {

// The current user's well-known folders. Each is asked for anew at every call, so a test can
// move HOME and the XDG variables around; a folder that cannot be found is nothing.
enum class KnownFolder {
    roaming_app_data,  // per-user data that follows the user (database, key file, licence marker)
    local_app_data,    // per-user data of this machine (OCR language data, diagnostic files)
    pictures,          // the user's pictures folder
    documents,         // the user's documents folder
};

// The folder itself, without our product folder. It need not exist yet.
std::optional<std::filesystem::path> known_folder(KnownFolder which);

}  // namespace moxu::platform
