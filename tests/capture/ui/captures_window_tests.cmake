moxu_add_gtest(moxu_captures_window_tests LABELS x11 TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/captures_window_test.cpp
  LIBS moxu_captures_window moxu_repositories moxu_platform_x11)
moxu_add_gtest(moxu_overlay_toolbars_x11_tests LABELS x11 TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_toolbars_x11_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../lsan_suppressions.cpp
  LIBS moxu_capture_toolbars_ui moxu_ui_common moxu_repositories moxu_platform_x11 PkgConfig::x11)
