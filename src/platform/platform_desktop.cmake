moxu_library(moxu_platform_desktop
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/known_folders_linux.cpp
  LIBS moxu_core)
