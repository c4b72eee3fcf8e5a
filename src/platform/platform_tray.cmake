# The notification-area icon (StatusNotifierItem with a D-Bus menu, XEmbed fallback) and opening
# addresses with the desktop's default handlers.
pkg_check_modules(dbusmenu REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)
moxu_library(moxu_platform_tray
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/tray_icon_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/shell_open_linux.cpp
  LIBS moxu_core PkgConfig::gio PkgConfig::gtk3 PkgConfig::dbusmenu PkgConfig::x11 fmt::fmt)
