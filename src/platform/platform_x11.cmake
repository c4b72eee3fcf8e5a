# The kind of desktop session and what its desktop portal offers; calls to the portal.
moxu_library(moxu_platform_session
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/desktop_session_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/portal_request.cpp
  LIBS moxu_core PkgConfig::gio)
# The X11 backends of the platform interfaces: each service keeps its own X connection. Under
# Wayland the screen's pixels come from the Screenshot portal.
moxu_library(moxu_platform_x11
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/x11_util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/screen_x11.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/system_clipboard_x11.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/screen_portal.cpp
  LIBS moxu_core moxu_image moxu_platform_session PkgConfig::x11 PkgConfig::gio)
