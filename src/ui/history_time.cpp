#include "ui/history_time.h"

#include <ctime>

#include <fmt/format.h>

#include "core/time_util.h"

namespace moxu::ui {
namespace {

bool local(int64_t seconds, std::tm& out) {
    const time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, &out) != nullptr;
}

int64_t local_day(const std::tm& tm) {
    return days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

}  // namespace

std::string history_time_label(int64_t when, int64_t now, std::string_view today, std::string_view yesterday) {
    std::tm at{};
    std::tm current{};
    if (!local(when, at) || !local(now, current)) return "--:--";
    const int64_t day = local_day(at);
    const int64_t this_day = local_day(current);
    if (day == this_day) return fmt::format("{} {:02}:{:02}", today, at.tm_hour, at.tm_min);
    if (day == this_day - 1) return fmt::format("{} {:02}:{:02}", yesterday, at.tm_hour, at.tm_min);
    return fmt::format("{:02}:{:02} {:02}/{:02}", at.tm_hour, at.tm_min, at.tm_mday, at.tm_mon + 1);
}

}  // namespace moxu::ui
