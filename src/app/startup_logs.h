#pragma once

#include <string_view>

namespace moxu::app {

// The program's version as the start banner shows it.
std::string_view app_version();

// "Moxu Notes Tray v{version} started", right after logging is set up.
void log_start_banner();

}  // namespace moxu::app
