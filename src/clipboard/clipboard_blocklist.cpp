#include "clipboard/clipboard_blocklist.h"

namespace moxu {

std::optional<std::string> foreground_process_name(SystemClipboard&) { return std::nullopt; }

bool is_blocked_process(std::string_view, const std::vector<std::string>&) { return false; }

}  // namespace moxu
