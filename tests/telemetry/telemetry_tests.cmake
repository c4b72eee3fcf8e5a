moxu_add_gtest(moxu_telemetry_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/count_matches_test.cpp
  LIBS moxu_telemetry)
