moxu_add_gtest(moxu_clipboard_window_tests LABELS x11 TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_window_test.cpp
  LIBS moxu_clipboard_ui moxu_clipboard_controller moxu_repositories)
