# The OCR language manager window: download and removal of the common languages' data.
moxu_library(moxu_ocr_language_window
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_language_window.cpp
  LIBS moxu_ui_common moxu_ocr moxu_localization PkgConfig::gtk3)
