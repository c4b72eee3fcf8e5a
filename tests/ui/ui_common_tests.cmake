moxu_add_gtest(moxu_ui_common_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_common_test.cpp
  LIBS moxu_ui_common)
