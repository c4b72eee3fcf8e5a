# The pairing window: QR code, address choice, countdown, copy and disconnect.
moxu_library(moxu_connection_window
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_window.cpp
  LIBS moxu_ui_common moxu_phone_link moxu_communication_controller moxu_repositories moxu_localization
       moxu_themes PkgConfig::gtk3)
