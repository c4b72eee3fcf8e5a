#include "core/clipboard_item.h"

#include <algorithm>

#include "core/random.h"
#include "core/text.h"
#include "core/time_util.h"

namespace moxu {

ClipboardItem ClipboardItem::create(std::optional<std::string> text, std::string source) {
    ClipboardItem item;
    item.id = uuid_v4();
    item.preview = text ? clipboard_preview(*text) : std::string();
    item.from_android = source == "Android";
    item.source = std::move(source);
    item.text_content = std::move(text);
    item.created_at = unix_now();
    return item;
}

namespace {
// Byte length of the character that starts at `i`: a whole, well-formed UTF-8 sequence, or 1
// for a stray or broken byte, so a cut never lands inside a character and never swallows the
// byte after a broken one.
size_t char_length(std::string_view s, size_t i) {
    const Utf8Char c = decode_utf8_at(s, i);
    return c.valid ? c.length : 1;
}
}  // namespace

size_t utf8_length(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) i += char_length(text, i);
    return count;
}

std::string_view utf8_prefix(std::string_view text, size_t chars) {
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < chars; ++n) i += char_length(text, i);
    return text.substr(0, std::min(i, text.size()));
}

std::string clipboard_preview(std::string_view text) {
    constexpr size_t kMaxChars = 100;
    // A character is at most four bytes: past this many bytes of the line the cut is certain
    // and the rest of a long text need not be looked at.
    constexpr size_t kEnoughBytes = kMaxChars * 4 + 4;
    // Most entries start with plain ASCII and no carriage return: then every byte is one
    // character, and when the first 101 bytes are such, the line is the text's first 100 bytes
    // (with "..." when more follows, since byte 101 stays in the line) — no decoding needed.
    const size_t head = std::min(text.size(), kMaxChars + 1);
    bool plain = true;
    bool line_feeds = false;
    for (size_t k = 0; k < head; ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        plain &= c < 0x80 && c != '\r';
        line_feeds |= c == '\n';
    }
    if (plain) {
        const bool cut = text.size() > kMaxChars;
        std::string line;
        if (cut) line.reserve(kMaxChars + 3);
        line.assign(text.data(), cut ? kMaxChars : text.size());
        if (line_feeds) std::replace(line.begin(), line.end(), '\n', ' ');
        if (cut) line += "...";
        return line;
    }
    std::string line;
    line.reserve(std::min(text.size(), kEnoughBytes));
    for (size_t k = 0; k < text.size() && line.size() < kEnoughBytes; ++k) {
        const char c = text[k];
        if (c == '\n') line += ' ';
        else if (c != '\r') line += c;
    }
    size_t chars = 0;
    size_t i = 0;
    while (i < line.size() && chars < kMaxChars) {
        i += char_length(line, i);
        ++chars;
    }
    if (i >= line.size()) return line;
    line.resize(i);
    return line + "...";
}

std::string mask_protected_text(std::string_view) {
    return "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
}

}  // namespace moxu
