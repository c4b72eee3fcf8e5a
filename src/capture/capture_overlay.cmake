# The selection overlay's state, tools, undo, composition and painting: plain C++ over Cairo
# image surfaces, no window system.
moxu_library(moxu_capture_overlay
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/image_surface.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drawing_layer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/overlay_state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drawing_tools.cpp
    ${CMAKE_CURRENT_LIST_DIR}/overlay_input.cpp
    ${CMAKE_CURRENT_LIST_DIR}/overlay_compose.cpp
    ${CMAKE_CURRENT_LIST_DIR}/overlay_painter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/overlay_toolbars.cpp
    ${CMAKE_CURRENT_LIST_DIR}/toolbar_icons.cpp
    ${CMAKE_CURRENT_LIST_DIR}/toolbar_painter.cpp
  LIBS moxu_core moxu_image moxu_automation_service PkgConfig::cairo)
# Per-pixel loops (composition, conversions, the highlighter and eraser discs).
set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/image_surface.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drawing_layer.cpp
  PROPERTIES COMPILE_OPTIONS -O3)
# Saving, auto-saving and copying a finished capture.
moxu_library(moxu_capture_output
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_output.cpp
  LIBS moxu_core moxu_image moxu_repositories moxu_platform_desktop_services)
