# The capture use case: the Pictures file, the captures row, the clipboard copy and the OCR task.
moxu_library(moxu_capture
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/capture_environment.cpp
    ${CMAKE_CURRENT_LIST_DIR}/persist_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/capture_image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_capture.cpp
  LIBS moxu_screen_capture moxu_image moxu_repositories moxu_ocr_controller moxu_clipboard_controller moxu_utils
       moxu_communication_controller moxu_usage_counters moxu_platform_desktop moxu_platform_desktop_services)
