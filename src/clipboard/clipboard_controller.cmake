# The clipboard controller with its monitor task and the blocklist; paste detection, clear after
# paste and paste injection. Logic only: the clipboard and the keyboard come through the
# platform interfaces.
moxu_library(moxu_clipboard_controller
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_blocklist.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_controller.cpp
    ${CMAKE_CURRENT_LIST_DIR}/paste_monitor.cpp
  LIBS moxu_core moxu_clipboard_services moxu_repositories moxu_ocr_controller moxu_platform_input
       moxu_localization moxu_platform_desktop_services
       PkgConfig::crypto PkgConfig::gio)
