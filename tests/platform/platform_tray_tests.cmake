# Opening addresses: the rules for clipboard texts, and a real launch through a handler that a
# test .desktop file registers (with a bus of its own for GIO's launch signal).
moxu_add_gtest(moxu_platform_shell_open_tests LABELS dbus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_open_test.cpp
  LIBS moxu_platform_tray)
