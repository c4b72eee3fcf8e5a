moxu_library(moxu_platform_desktop
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/known_folders_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/desktop_integration_linux.cpp
  LIBS moxu_core PkgConfig::gio)
