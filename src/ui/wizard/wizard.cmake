# The setup wizard: its window, its seven pages and its download of OCR language data.
moxu_library(moxu_ui_wizard
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/initial_wizard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wizard_pages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wizard_download.cpp
  LIBS moxu_ui_common moxu_ocr moxu_eula moxu_localization moxu_repositories moxu_platform_desktop PkgConfig::gtk3)
