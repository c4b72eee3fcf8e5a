#pragma once

// Files the program writes into a user's folder under a name of its choosing (screenshots,
// scripts): an existing file is never replaced; a taken name gets "_1", "_2", ... before its
// extension.

#include <filesystem>
#include <span>
#include <string_view>

#include "core/result.h"

namespace moxu {

// Creates `folder`/`stem``extension` (extension with its dot, or empty), or the first free
// "`stem`_N`extension`", exclusively, and writes `bytes` into it. A failed write removes the
// file. Gives the path written.
Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder, std::string_view stem,
                                             std::string_view extension, std::span<const uint8_t> bytes);

}  // namespace moxu
