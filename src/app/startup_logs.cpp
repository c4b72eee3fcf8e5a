#include "app/startup_logs.h"

#include "core/log.h"

#ifndef MOXU_VERSION
#error "MOXU_VERSION comes from the project version in CMake"
#endif

namespace moxu::app {

std::string_view app_version() { return MOXU_VERSION; }

void log_start_banner() { LOG_INFO("Moxu Notes Tray v{} started", app_version()); }

}  // namespace moxu::app
