#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/result.h"

namespace moxu {

// The usage counters' patterns. `\d`, `\w` and `\s` are meant in their Unicode sense.
inline constexpr std::string_view kUrlPattern = R"((?i)https?://\S+|www\.\S{3,})";
inline constexpr std::string_view kEmailPattern = R"([\w.+\-]+@[\w\-]+\.[\w]{2,})";
inline constexpr std::string_view kPhonePattern = R"(\+?\d[\d\s\-().]{6,}\d)";

// A compiled PCRE2 pattern in UTF + UCP mode. Text that is not valid UTF-8 is still searched
// (the broken bytes simply never match), and every search is bounded by a match limit so a
// hostile text cannot make it run away.
class MatchPattern {
public:
    static Result<MatchPattern> compile(std::string_view pattern);

    MatchPattern(MatchPattern&&) noexcept;
    MatchPattern& operator=(MatchPattern&&) noexcept;
    ~MatchPattern();

    struct Impl;

private:
    explicit MatchPattern(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;

    friend Result<size_t> count_matches(const MatchPattern& pattern, std::string_view text);
};

// Number of non-overlapping matches, scanning left to right. Fails when the match limit is hit
// or PCRE2 reports another error; the callers' counting ignores such a failure.
Result<size_t> count_matches(const MatchPattern& pattern, std::string_view text);

}  // namespace moxu
