# The X11 backends of the platform interfaces: each service keeps its own X connection and thread.
moxu_library(moxu_platform_x11
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/x11_util.cpp
  LIBS moxu_core PkgConfig::x11)
