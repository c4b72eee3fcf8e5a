# Tesseract runs and the language-data files with their downloads.
moxu_library(moxu_ocr
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ocr_service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ocr_language_service.cpp
  LIBS moxu_image moxu_net moxu_repositories moxu_platform_desktop PkgConfig::tesseract)
