moxu_add_gtest(moxu_screen_capture_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_capture_service_test.cpp
  LIBS moxu_screen_capture)
moxu_add_gtest(moxu_screen_capture_x11_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_capture_x11_test.cpp
  LIBS moxu_screen_capture)
