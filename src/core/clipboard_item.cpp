#include "core/clipboard_item.h"

#include <algorithm>

#include "core/random.h"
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
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    size_t n;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
    else return 1;
    if (i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 1;
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if ((lead == 0xE0 && b(i + 1) < 0xA0) || (lead == 0xED && b(i + 1) >= 0xA0) ||
        (lead == 0xF0 && b(i + 1) < 0x90) || (lead == 0xF4 && b(i + 1) >= 0x90))
        return 1;
    return n;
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
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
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
