# The clipboard history window and its entry actions.
moxu_library(moxu_clipboard_ui
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_list.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_window_actions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_send.cpp
  LIBS moxu_ui_common moxu_clipboard_services moxu_repositories moxu_localization moxu_themes
       moxu_communication_controller moxu_clipboard_controller PkgConfig::gtk3)
