# Desktop services reached over the session bus and GTK: the light/dark preference with the
# toolkit's app mode, and desktop notifications.
moxu_library(moxu_platform_desktop_services
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/system_theme_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/notifications_linux.cpp
  LIBS moxu_core PkgConfig::gio PkgConfig::gtk3 fmt::fmt)
