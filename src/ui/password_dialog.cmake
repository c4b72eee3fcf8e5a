# The password windows of the tray lock (GTK).
moxu_library(moxu_ui_password
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/password_dialog.cpp
  LIBS moxu_core moxu_ui_common moxu_password_lock moxu_localization PkgConfig::gtk3)
