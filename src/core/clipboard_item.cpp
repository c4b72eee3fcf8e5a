#include "core/clipboard_item.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// Whether every byte is ASCII and none a carriage return; `line_feeds` tells whether one is a
// line feed. Eight bytes at a time, since it runs for every entry of a listed history.
bool plain_ascii_without_carriage_return(std::string_view text, bool& line_feeds) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHighBits = 0x8080808080808080;
    // Nonzero exactly when some byte of `word` is `b`.
    const auto holds = [](uint64_t word, unsigned char b) {
        const uint64_t v = word ^ (kOnes * b);
        return (v - kOnes) & ~v & kHighBits;
    };
    uint64_t high = 0, carriage_returns = 0, feeds = 0;
    size_t k = 0;
    for (; k + 8 <= text.size(); k += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + k, sizeof word);
        high |= word;
        carriage_returns |= holds(word, '\r');
        feeds |= holds(word, '\n');
    }
    for (; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        high |= c;
        carriage_returns |= c == '\r';
        feeds |= c == '\n';
    }
    line_feeds = feeds != 0;
    return (high & kHighBits) == 0 && carriage_returns == 0;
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
    bool line_feeds = false;
    if (plain_ascii_without_carriage_return(text.substr(0, head), line_feeds)) {
        const bool cut = text.size() > kMaxChars;
        std::string line;
        if (cut) line.reserve(kMaxChars + 3);
        // assign, not a constructor: for a length the compiler knows is small it inlines a copy
        // that costs more than the library's on short texts.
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
