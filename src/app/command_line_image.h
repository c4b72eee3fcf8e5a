#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace moxu::app {

// The image to open instead of starting the tray program: the first argument after the
// program path, when it exists and its extension is png, jpg, jpeg, bmp, gif, webp, tiff or tif
// in any letter case. Further arguments are not looked at.
std::optional<std::filesystem::path> is_command_line_image(const std::vector<std::string>& args);

}  // namespace moxu::app
