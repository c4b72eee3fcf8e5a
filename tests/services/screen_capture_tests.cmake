moxu_add_gtest(moxu_screen_capture_x11_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_capture_x11_test.cpp
  LIBS moxu_screen_capture)
