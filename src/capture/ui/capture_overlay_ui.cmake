# The overlay's full-screen native window and its entry points.
moxu_library(moxu_capture_overlay_ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/area_selection_overlay.cpp
  LIBS moxu_capture_overlay moxu_platform_window moxu_platform_x11)
