# The captures history window.
moxu_library(moxu_captures_window
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/captures_window.cpp
  LIBS moxu_ui_common moxu_repositories moxu_localization moxu_themes moxu_image PkgConfig::gtk3)
