#pragma once

// The string literals of a C++ source text, for tests that check what the sources name (the
// dictionary keys). Comments are skipped, so a key quoted in a comment does not count.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace moxu::test {

namespace source_literals_detail {
inline bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
}  // namespace source_literals_detail

// The contents of every "..." and R"d(...)d" literal, in order, escapes left as written.
// Character literals are skipped; a ' between two digits is a digit separator.
inline std::vector<std::string> cpp_string_literals(std::string_view src) {
    using source_literals_detail::identifier_char;
    std::vector<std::string> out;
    const size_t n = src.size();
    size_t i = 0;
    while (i < n) {
        const char c = src[i];
        if (c == '/' && i + 1 < n && src[i + 1] == '/') {
            i = src.find('\n', i);
            if (i == std::string_view::npos) break;
            continue;
        }
        if (c == '/' && i + 1 < n && src[i + 1] == '*') {
            i = src.find("*/", i + 2);
            if (i == std::string_view::npos) break;
            i += 2;
            continue;
        }
        const bool raw_prefix_ok = i == 0 || !identifier_char(src[i - 1]) || src[i - 1] == 'L' || src[i - 1] == 'u' ||
                                   src[i - 1] == 'U' || src[i - 1] == '8';
        if (c == 'R' && i + 1 < n && src[i + 1] == '"' && raw_prefix_ok) {
            const size_t open = src.find('(', i + 2);
            if (open == std::string_view::npos) break;
            const std::string close = ")" + std::string(src.substr(i + 2, open - i - 2)) + "\"";
            const size_t end = src.find(close, open + 1);
            if (end == std::string_view::npos) break;
            out.emplace_back(src.substr(open + 1, end - open - 1));
            i = end + close.size();
            continue;
        }
        if (c == '\'') {
            const bool separator = i > 0 && i + 1 < n && std::isxdigit(static_cast<unsigned char>(src[i - 1])) &&
                                   std::isxdigit(static_cast<unsigned char>(src[i + 1])) &&
                                   (i + 2 >= n || src[i + 2] != '\'');
            if (separator) {
                ++i;
                continue;
            }
            for (++i; i < n && src[i] != '\''; ++i)
                if (src[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c == '"') {
            std::string text;
            for (++i; i < n && src[i] != '"'; ++i) {
                if (src[i] == '\\' && i + 1 < n) text += src[i++];
                text += src[i];
            }
            out.push_back(std::move(text));
            ++i;
            continue;
        }
        ++i;
    }
    return out;
}

}  // namespace moxu::test
