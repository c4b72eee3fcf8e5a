moxu_add_gtest(moxu_about_window_tests LABELS x11 TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/about_window_test.cpp
  LIBS moxu_about_window)
