# Tesseract runs, the language-data files and their HTTP downloads.
moxu_library(moxu_ocr
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ocr_service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ocr_language_service.cpp
  LIBS moxu_image moxu_repositories moxu_platform_desktop PkgConfig::tesseract PkgConfig::curl)
