#include "clipboard/clipboard_blocklist.h"

#include <glib.h>

#include "core/text.h"

namespace moxu {
namespace {

// Full Unicode lower case, so that a pattern matches a name whatever its letters' case.
std::string lower(std::string_view text) {
    gchar* folded = g_utf8_strdown(text.data(), gssize(text.size()));
    if (!folded) return std::string(text);
    std::string out(folded);
    g_free(folded);
    return out;
}

}  // namespace

std::optional<std::string> foreground_process_name(SystemClipboard& clipboard) {
    auto name = clipboard.owner_process_name();
    if (!name || name->empty()) return std::nullopt;
    if (!g_utf8_validate(name->data(), gssize(name->size()), nullptr)) return std::nullopt;
    return lower(*name);
}

bool is_blocked_process(std::string_view name, const std::vector<std::string>& patterns) {
    if (name.empty()) return false;
    const std::string subject = lower(name);
    for (const auto& raw : patterns) {
        const std::string pattern = lower(trim_white_space(raw));
        if (pattern.empty()) continue;
        if (subject.find(pattern) != std::string::npos) return true;
    }
    return false;
}

}  // namespace moxu
