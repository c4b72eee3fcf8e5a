# The usage counters' pattern matching.
moxu_library(moxu_telemetry
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/count_matches.cpp
  LIBS moxu_core PkgConfig::pcre2)
