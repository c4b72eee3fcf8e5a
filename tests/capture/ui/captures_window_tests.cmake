moxu_add_gtest(moxu_captures_window_tests LABELS x11 TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/captures_window_test.cpp
  LIBS moxu_captures_window moxu_repositories moxu_platform_x11)
