moxu_add_gtest(moxu_ui_common_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_common_test.cpp
  LIBS moxu_ui_common)

# Every window in both themes, each language and at 192 dpi: nothing cut off, every label readable.
moxu_add_gtest(moxu_window_look_tests LABELS x11 TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_look_test.cpp
  LIBS moxu_settings_window moxu_about_window moxu_ui_password moxu_ui_wizard moxu_captures_window
       moxu_clipboard_ui moxu_connection_window moxu_ocr_language_window moxu_automation_ui moxu_repositories)
target_include_directories(moxu_window_look_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)

# The windows on a screen of window scale 2: icons and the pairing code at the device's pixels.
moxu_add_gtest(moxu_window_scale_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_scale_test.cpp
  LIBS moxu_settings_window moxu_clipboard_ui moxu_connection_window moxu_repositories)
