# The X11 backends of the platform interfaces: each service keeps its own X connection.
moxu_library(moxu_platform_x11
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/x11_util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/screen_x11.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/system_clipboard_x11.cpp
  LIBS moxu_core moxu_image PkgConfig::x11)
