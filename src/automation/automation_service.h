#pragma once

#include <filesystem>
#include <vector>

namespace moxu::automation_service {

// The input images of a working folder, sorted by name byte for byte. Never fails: a folder
// that cannot be read holds no images.
std::vector<std::filesystem::path> list_images(const std::filesystem::path& folder);

}  // namespace moxu::automation_service
