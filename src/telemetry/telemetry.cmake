# The usage counters' pattern matching.
moxu_library(moxu_telemetry
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/count_matches.cpp
  LIBS moxu_core PkgConfig::pcre2)

# The usage counters over the database.
moxu_library(moxu_usage_counters
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usage_counters.cpp
  LIBS moxu_telemetry moxu_repositories)
