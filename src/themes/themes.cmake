moxu_library(moxu_themes
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/themes.cpp
  LIBS moxu_core moxu_platform_desktop_services)
