# The pairing and About windows behind the command handler's window contract.
moxu_library(moxu_app_feature_windows
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/feature_windows.cpp
  LIBS moxu_app_commands moxu_connection_window moxu_about_window moxu_communication_controller)
