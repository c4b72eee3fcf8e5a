moxu_add_gtest(moxu_telemetry_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/count_matches_test.cpp
  LIBS moxu_telemetry)

moxu_add_gtest(moxu_usage_counters_tests LABELS storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usage_counters_test.cpp
  LIBS moxu_usage_counters)
