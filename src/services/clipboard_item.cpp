/*
 * Builds clipboard items and the short one-line preview shown for their text, counting UTF-8
 * characters instead of bytes so that a cut never splits a well-formed one.
 */
#include "services/clipboard_item.h"

#include "core/random.h"
#include "core/time_util.h"

namespace moxu {

ClipboardItem ClipboardItem::create(std::optional<std::string> text, std::string source) {
    ClipboardItem item;
    item.id = uuid_v4();
    // The preview and the source comparison must come before the moves below, which empty `text`
    // and `source`.
    item.preview = text ? clipboard_preview(*text) : std::string();
    item.from_android = source == "Android";
    item.source = std::move(source);
    item.text_content = std::move(text);
    item.created_at = unix_now();
    return item;
}

namespace {
// Length of the UTF-8 sequence that starts with `lead` (1 for a stray or invalid byte).
size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}
}  // namespace

size_t utf8_length(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        size_t n = sequence_length(static_cast<unsigned char>(text[i]));
        // A sequence cut off by the end of the text is clamped and counts as one character.
        i += std::min(n, text.size() - i);
    }
    return count;
}

std::string clipboard_preview(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        // "\r\n" becomes a single space.
        if (c == '\n') line += ' ';
        else if (c != '\r') line += c;
    }
    size_t chars = 0;
    size_t i = 0;
    while (i < line.size() && chars < 100) {
        i += std::min(sequence_length(static_cast<unsigned char>(line[i])), line.size() - i);
        ++chars;
    }
    // Exactly 100 characters come back whole; 101 give the first 100 plus "...".
    if (i >= line.size()) return line;
    return line.substr(0, i) + "...";
}

// The fixed eight bullets do not reveal the text's length.
std::string mask_protected_text(std::string_view) {
    return "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
}

}  // namespace moxu
