#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace moxu::ui {

// When a history entry was made, in local time as the history windows show it: "<today> HH:MM"
// on today's date, "<yesterday> HH:MM" on the day before, else "HH:MM DD/MM".
std::string history_time_label(int64_t when, int64_t now, std::string_view today, std::string_view yesterday);

}  // namespace moxu::ui
