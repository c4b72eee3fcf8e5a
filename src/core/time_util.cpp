#include "core/time_util.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace moxu {

UtcTime utc_now() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
    return UtcTime{secs.count(), static_cast<uint32_t>(nanos.count())};
}

int64_t unix_now() { return utc_now().seconds; }

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
    if (s.size() < 19) return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' || !digits(s, 8, 2, day))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    size_t pos = 19;
    uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        uint64_t frac = 0;
        size_t count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (count < 9) {
                frac = frac * 10 + static_cast<uint64_t>(s[pos] - '0');
                ++count;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        while (count < 9) {
            frac *= 10;
            ++count;
        }
        nanos = static_cast<uint32_t>(frac);
    }
    if (pos >= s.size()) return std::nullopt;
    int offset_seconds = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else {
        int sign;
        if (s[pos] == '+') {
            sign = 1;
            ++pos;
        } else if (s[pos] == '-') {
            sign = -1;
            ++pos;
        } else if (s.substr(pos, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
            sign = -1;
            pos += 3;
        } else {
            return std::nullopt;
        }
        int oh, om;
        if (!digits(s, pos, 2, oh) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits(s, pos + 3, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        pos += 5;
        offset_seconds = sign * (oh * 3600 + om * 60);
    }
    if (pos != s.size()) return std::nullopt;
    if (second == 60) second = 59;  // a leap second counts as the last second of its minute
    const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
    return UtcTime{local - offset_seconds, nanos};
}

std::string format_rfc3339(UtcTime t) {
    // The reader takes four-digit years only; an instant outside them is written as the nearest
    // one inside, so whatever is written reads back.
    static const int64_t kFirst = days_from_civil(0, 1, 1) * 86400;
    static const int64_t kLast = days_from_civil(9999, 12, 31) * 86400 + 86399;
    if (t.seconds < kFirst) t = UtcTime{kFirst, 0};
    if (t.seconds > kLast) t = UtcTime{kLast, 999'999'999};
    int64_t days = t.seconds >= 0 ? t.seconds / 86400 : -((-t.seconds + 86399) / 86400);
    int64_t rem = t.seconds - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, (rem % 3600) / 60, rem % 60);
    if (t.nanos != 0) {
        if (t.nanos % 1000000 == 0) out += fmt::format(".{:03}", t.nanos / 1000000);
        else if (t.nanos % 1000 == 0) out += fmt::format(".{:06}", t.nanos / 1000);
        else out += fmt::format(".{:09}", t.nanos);
    }
    out += 'Z';
    return out;
}

}  // namespace moxu

namespace moxu {

std::string format_local_time(const char* format, int64_t unix_seconds) {
    const time_t t = static_cast<time_t>(unix_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[128];
    const size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

}  // namespace moxu
