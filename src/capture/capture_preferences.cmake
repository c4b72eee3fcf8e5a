moxu_library(moxu_capture_preferences
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_preferences.cpp
  LIBS moxu_repositories moxu_platform_desktop_services)
