#pragma once

#include <filesystem>

#include "core/result.h"

namespace moxu::app {

// Opens an image named on the command line in the capture editor and returns when the editor
// closes. The editor's own outcome (saved, copied, closed) is not an error; an image that cannot
// be decoded is, so the process can say why it ends at once.
Status run_command_line_image(const std::filesystem::path& image_path);

}  // namespace moxu::app
