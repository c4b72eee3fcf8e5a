moxu_add_gtest(moxu_capture_preferences_tests LABELS storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_preferences_test.cpp
  LIBS moxu_capture_preferences)
moxu_add_gtest(moxu_capture_output_tests LABELS storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_output_test.cpp
  LIBS moxu_capture_output)
