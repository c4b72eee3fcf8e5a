#include "core/text.h"

namespace moxu {

bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Decodes the code point that starts at `i`; returns its byte length, 0 when invalid.
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    size_t n;
    if (lead < 0x80) { out = lead; return 1; }
    if ((lead & 0xE0) == 0xC0) { n = 2; out = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { n = 3; out = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { n = 4; out = lead & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        out = (out << 6) | (b(i + k) & 0x3F);
    }
    return n;
}

// Start of the code point that ends just before `end`.
size_t start_before(std::string_view s, size_t end) {
    size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        size_t n = decode_at(text, begin, c);
        if (n == 0 || !is_unicode_white_space(c)) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = start_before(text, end);
        char32_t c;
        size_t n = decode_at(text, start, c);
        if (n == 0 || start + n != end || !is_unicode_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

size_t count_words(std::string_view text) {
    size_t words = 0;
    bool in_word = false;
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        size_t n = decode_at(text, i, c);
        const bool space = n != 0 && is_unicode_white_space(c);
        if (!space && !in_word) ++words;
        in_word = !space;
        i += n == 0 ? 1 : n;
    }
    return words;
}

}  // namespace moxu
