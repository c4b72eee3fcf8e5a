# The tray against a panel played on a private session bus.
moxu_add_gtest(moxu_ui_tray_dbus_tests LABELS dbus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_dbus_test.cpp
  LIBS moxu_ui_tray PkgConfig::gio)
