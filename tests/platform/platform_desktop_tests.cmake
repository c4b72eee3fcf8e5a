# The desktop-entry tests let GLib read and launch the entries, as a desktop would.
pkg_check_modules(moxu_giounix REQUIRED IMPORTED_TARGET gio-unix-2.0)
moxu_add_gtest(moxu_platform_desktop_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/known_folders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_integration_test.cpp
  LIBS moxu_platform_desktop PkgConfig::moxu_giounix)
