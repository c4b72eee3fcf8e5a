# The settings window: its shell, pages, Save, and the history exports and backups.
moxu_library(moxu_settings_window
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_save.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_exports.cpp
    ${CMAKE_CURRENT_LIST_DIR}/section_general.cpp
    ${CMAKE_CURRENT_LIST_DIR}/section_confirmations.cpp
    ${CMAKE_CURRENT_LIST_DIR}/section_appearance.cpp
    ${CMAKE_CURRENT_LIST_DIR}/section_languages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/section_ocr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/section_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/section_shortcuts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/section_about.cpp
    ${CMAKE_CURRENT_LIST_DIR}/section_protection.cpp
  LIBS moxu_ui_common moxu_ui_password moxu_password_lock moxu_clipboard_ui moxu_clipboard_services
       moxu_clipboard_controller moxu_repositories moxu_localization moxu_themes moxu_ocr moxu_ocr_controller
       moxu_usage_counters moxu_platform_desktop moxu_platform_session moxu_utils PkgConfig::gtk3)
