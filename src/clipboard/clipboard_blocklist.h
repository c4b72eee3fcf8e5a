#pragma once

// Copies made in a blocklisted program are not taken into the history. The program is the one
// that owns the clipboard (on X11 the copying program keeps the selection, so its name is the
// name of the program the copy came from).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_clipboard.h"

namespace moxu {

// The lower-cased executable name of the program that owns the clipboard; none when there is no
// owner or its program cannot be found.
std::optional<std::string> foreground_process_name(SystemClipboard& clipboard);

// True when the lower-cased name equals or contains one of the patterns, each trimmed of white
// space and lower-cased; empty patterns are skipped and an empty name is never blocked.
bool is_blocked_process(std::string_view name, const std::vector<std::string>& patterns);

}  // namespace moxu
