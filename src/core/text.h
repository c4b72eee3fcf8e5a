#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace moxu {

// Unicode White_Space (the property list's 25 code points).
bool is_unicode_white_space(char32_t c);

// The text without Unicode White_Space at either end (UTF-8; invalid bytes are kept as text).
std::string_view trim_white_space(std::string_view text);

// Number of non-empty pieces of the text split at Unicode White_Space (invalid bytes are text).
size_t count_words(std::string_view text);

}  // namespace moxu
