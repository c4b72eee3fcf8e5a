#include "core/text.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace moxu {

Utf8Char decode_utf8_at(std::string_view text, std::size_t offset) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(offset);
    if (lead < 0x80) return {lead, 1, true, false};
    std::size_t need;
    char32_t cp;
    // The second byte's range is narrower after some leads: that is what keeps out overlong
    // forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2, cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3, cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false, false};
    }
    std::size_t i = offset + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= text.size()) return {0xFFFD, i - offset, false, true};
        const unsigned char c = byte(i);
        if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) return {0xFFFD, i - offset, false, false};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, need + 1, true, false};
}

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether no byte of the 8 at `p` has its high bit set.
bool ascii_word(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ull) == 0;
}

// The same for the 64 bytes at `p`, in one test.
bool ascii_block(const unsigned char* p) {
#if defined(__SSE2__)
    const auto* v = reinterpret_cast<const __m128i*>(p);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                     _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    return _mm_movemask_epi8(any) == 0;
#else
    std::uint64_t words[8];
    std::memcpy(words, p, sizeof words);
    std::uint64_t any = 0;
    for (std::uint64_t w : words) any |= w;
    return (any & 0x8080808080808080ull) == 0;
#endif
}

}  // namespace

// The same rules as decode_utf8_at, unrolled per sequence length: this check runs over every
// frame the phone sends, so it must cost little more than reading the bytes.
std::size_t find_invalid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Most text is ASCII: step over it 64, then eight bytes at a time.
        while (i + 64 <= n && ascii_block(p + i)) i += 64;
        while (i + 8 <= n && ascii_word(p + i)) i += 8;
        if (i >= n) break;
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
        } else if (lead < 0xC2) {
            return i;  // a stray continuation byte, or C0/C1 (always overlong)
        } else if (lead < 0xE0) {
            if (i + 1 >= n || !is_continuation(p[i + 1])) return i;
            i += 2;
        } else if (lead < 0xF0) {
            if (i + 2 >= n) return i;
            const unsigned char c1 = p[i + 1];
            // E0 would be overlong below A0; ED above 9F would be a surrogate.
            const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
            if (c1 < lo || c1 > hi || !is_continuation(p[i + 2])) return i;
            i += 3;
        } else if (lead < 0xF5) {
            if (i + 3 >= n) return i;
            const unsigned char c1 = p[i + 1];
            // F0 would be overlong below 90; F4 above 8F would pass U+10FFFF.
            const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
            if (c1 < lo || c1 > hi || !is_continuation(p[i + 2]) || !is_continuation(p[i + 3])) return i;
            i += 4;
        } else {
            return i;
        }
    }
    return std::string_view::npos;
}

std::size_t next_char_boundary(std::string_view text, std::size_t offset) {
    std::size_t i = offset + 1;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    return i;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char c = decode_utf8_at(text, begin);
        if (!c.valid || !is_unicode_white_space(c.code_point)) break;
        begin += c.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // A character is at most four bytes: its start is at most three continuation bytes back.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const Utf8Char c = decode_utf8_at(text, start);
        if (!c.valid || start + c.length != end || !is_unicode_white_space(c.code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

size_t count_words(std::string_view text) {
    size_t words = 0;
    bool in_word = false;
    for (size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8_at(text, i);
        const bool space = c.valid && is_unicode_white_space(c.code_point);
        if (!space && !in_word) ++words;
        in_word = !space;
        i += c.valid ? c.length : 1;
    }
    return words;
}

}  // namespace moxu
