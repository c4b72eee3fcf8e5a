# Desktop notifications and the desktop colour scheme against services the tests run on buses of
# their own (started by each test, beside the shared test session).
moxu_add_gtest(moxu_platform_desktop_services_dbus_tests LABELS dbus
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/notifications_dbus_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_theme_linux_test.cpp
  LIBS moxu_platform_desktop_services moxu_themes PkgConfig::gio PkgConfig::gtk3)
moxu_add_gtest(moxu_platform_notifications_x11_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifications_dunst_x11_test.cpp
  LIBS moxu_platform_desktop_services PkgConfig::gio)
