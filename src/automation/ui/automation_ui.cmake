# The script editor window and the automation side of the capture toolbar's contract.
moxu_library(moxu_automation_ui
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/automation_script_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/automation_runner.cpp
  LIBS moxu_script_engine moxu_automation_images moxu_ui_common moxu_platform_tray PkgConfig::gtk3)
