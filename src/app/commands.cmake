# Tray commands, hotkeys and the local input poll: what the user asks for on the desktop.
moxu_library(moxu_app_commands
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/command_contracts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_handler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hotkeys.cpp
    ${CMAKE_CURRENT_LIST_DIR}/local_input_poll.cpp
  LIBS moxu_core moxu_repositories moxu_localization moxu_capture_preferences moxu_platform_input
       moxu_platform_desktop_services moxu_password_lock moxu_ui_common moxu_ui_password moxu_image moxu_utils
       moxu_clipboard_services PkgConfig::gtk3)

# The command handler's needs met by the running controllers.
moxu_library(moxu_app_command_services
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_text_services.cpp
  LIBS moxu_app_commands moxu_ocr_controller moxu_communication_controller moxu_clipboard_services)
