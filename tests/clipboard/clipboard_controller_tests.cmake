# The clipboard controller, its monitor cycles and the paste handling over an in-memory
# clipboard, a test clock and a real encrypted history database.
moxu_add_gtest(moxu_clipboard_controller_tests LABELS storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_controller_test.cpp
  LIBS moxu_clipboard_controller)

if(NOT TARGET PkgConfig::moxu_test_fontconfig)
  pkg_check_modules(moxu_test_fontconfig REQUIRED IMPORTED_TARGET fontconfig)
endif()
moxu_add_gtest(moxu_clipboard_auto_ocr_tests LABELS ocr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_auto_ocr_test.cpp
  LIBS moxu_clipboard_controller PkgConfig::cairo PkgConfig::moxu_test_fontconfig)

moxu_add_gtest(moxu_clipboard_controller_x11_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_controller_x11_test.cpp
  LIBS moxu_clipboard_controller moxu_platform_x11 moxu_platform_input PkgConfig::x11)

# Copies made while the history's file system is full, with the notices reaching a notification
# service on a private bus.
moxu_add_gtest(moxu_clipboard_storage_full_tests LABELS dbus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_storage_full_test.cpp
  LIBS moxu_clipboard_controller PkgConfig::gio)
