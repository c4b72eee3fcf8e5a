# The OCR progress popup (a native window on a thread of its own).
moxu_library(moxu_ocr_ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_loading_window.cpp
  LIBS moxu_core moxu_platform_window moxu_platform_x11 moxu_platform_desktop_services PkgConfig::cairo)
