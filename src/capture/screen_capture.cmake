# Saving screenshots and the primary-display grab.
moxu_library(moxu_screen_capture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_capture_service.cpp
  LIBS moxu_image moxu_platform_x11)
