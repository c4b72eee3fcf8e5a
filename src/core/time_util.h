#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace moxu {

// A UTC instant as Unix seconds plus nanoseconds (0..999,999,999).
struct UtcTime {
    int64_t seconds = 0;
    uint32_t nanos = 0;
    bool operator==(const UtcTime&) const = default;
};

UtcTime utc_now();
int64_t unix_now();

// RFC 3339 date-time: "YYYY-MM-DD" then "T", "t" or a blank, "hh:mm:ss", an optional fraction after
// ".", then "Z", "z" or a signed "hh:mm" offset (the minus may also be U+2212). A second of 60 is
// taken as the last second of the minute. The result is converted to UTC; anything else is nullopt.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]Z": the fraction is left out when it is zero, else
// written with 3, 6 or 9 digits, the fewest that hold it exactly.
std::string format_rfc3339(UtcTime t);

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace moxu

namespace moxu {
// `unix_seconds` as local time through strftime's `format` ("%Y%m%d_%H%M%S").
std::string format_local_time(const char* format, int64_t unix_seconds);
}  // namespace moxu
