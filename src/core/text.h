#pragma once

// The one place that reads and writes UTF-8. Decoding is strict everywhere: overlong forms,
// surrogates, values past U+10FFFF, the lead bytes C0, C1 and F5..FF, stray continuation bytes
// and cut-off sequences are not characters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace moxu {

// One decoded character. When `valid` is false, `length` covers the broken sequence's longest
// well-formed prefix (at least one byte), so a lossy reader replaces it once and goes on with
// the byte after it; `truncated` then says the text ended inside an otherwise good sequence.
struct Utf8Char {
    char32_t code_point = 0;
    std::size_t length = 0;
    bool valid = false;
    bool truncated = false;
};

// The character that starts at `offset` (which must be inside `text`).
Utf8Char decode_utf8_at(std::string_view text, std::size_t offset);

// The offset of the first byte that does not start a well-formed character, or npos.
std::size_t find_invalid_utf8(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return find_invalid_utf8(text) == std::string_view::npos; }

// The offset just past the character that starts at `offset`: the next byte that is not a
// continuation byte. For stepping through text already known to be UTF-8.
std::size_t next_char_boundary(std::string_view text, std::size_t offset);

// Appends `code_point` encoded; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Unicode White_Space (the property list's 25 code points).
bool is_unicode_white_space(char32_t c);

// The text without Unicode White_Space at either end. Only well-formed characters count as
// space; invalid bytes are kept as text.
std::string_view trim_white_space(std::string_view text);

// Number of non-empty pieces of the text split at Unicode White_Space (invalid bytes are text).
size_t count_words(std::string_view text);

}  // namespace moxu
