moxu_add_gtest(moxu_settings_window_tests LABELS x11
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings_window_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_exports_test.cpp
  LIBS moxu_settings_window moxu_app_commands moxu_repositories moxu_capture moxu_capture_output)
