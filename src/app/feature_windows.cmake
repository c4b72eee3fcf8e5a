# The pairing and About windows behind the command handler's window contract.
moxu_library(moxu_app_feature_windows
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/feature_windows.cpp
  LIBS moxu_app_commands moxu_connection_window moxu_about_window moxu_communication_controller)

# The settings window behind the same contract, with the OCR language manager and the wizard it
# opens.
moxu_library(moxu_app_settings_windows
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_windows.cpp
  LIBS moxu_app_commands moxu_settings_window moxu_ocr_language_window moxu_ui_wizard)

# The script editor behind the same contract.
moxu_library(moxu_app_automation_windows
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_windows.cpp
  LIBS moxu_app_commands moxu_automation_ui)
