# The overlay's full-screen native window and its entry points.
moxu_library(moxu_capture_overlay_ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/area_selection_overlay.cpp
  LIBS moxu_capture_overlay moxu_platform_window moxu_platform_x11 moxu_ui_common)
# The toolbars, tooltip, automation toolbar and the overlay's dialogs.
moxu_library(moxu_capture_toolbars_ui
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/overlay_toolbar_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/capture_dialogs.cpp
  LIBS moxu_capture_overlay_ui moxu_capture_output moxu_automation_service moxu_platform_window PkgConfig::gtk3)
