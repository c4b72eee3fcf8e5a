#pragma once

// Writing a finished capture into the user's Pictures folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/rgba_image.h"

namespace moxu::capture::persist_capture {

// "screenshot_" + the UTC time as "%Y-%m-%d_%H-%M-%S" + ".png", whatever the local time zone.
std::string screenshot_file_name(int64_t unix_seconds);

// "MoxuNotes" in the Pictures folder, or under the current folder when there is none.
std::filesystem::path captures_folder(const std::optional<std::filesystem::path>& pictures);

struct SavedScreenshot {
    std::string file_name;
    std::filesystem::path path;
};

// Creates the folder (with its parents) and writes the image as a PNG named for `unix_seconds`.
// An existing file is never replaced: a second capture within the same second gets "_1", a
// third "_2", and so on, so no two captures share a file.
Result<SavedScreenshot> save_to_pictures(const RgbaImage& image, int64_t unix_seconds,
                                         const std::optional<std::filesystem::path>& pictures);

}  // namespace moxu::capture::persist_capture
