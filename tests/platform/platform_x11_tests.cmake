moxu_add_gtest(moxu_platform_x11_tests LABELS x11 TIMEOUT 180
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/system_clipboard_x11_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/screen_x11_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11_util_test.cpp
  LIBS moxu_platform_x11 PkgConfig::x11)

# The Wayland side's portals, played on a private bus.
moxu_add_gtest(moxu_platform_portal_tests LABELS dbus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal_backends_test.cpp
  LIBS moxu_platform_x11 moxu_platform_input moxu_app_commands moxu_image PkgConfig::gio)
