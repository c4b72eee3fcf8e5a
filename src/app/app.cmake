moxu_library(moxu_app
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/app_event_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bootstrap_execution_policy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_line_editor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_line_image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/composition_root.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_capture_overlay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_presentation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/history_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_routine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/persistence_startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_event_handler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_shutdown.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_background_tasks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_logs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_platform_init.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_stages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wayland_notice.cpp
  LIBS moxu_core moxu_utils moxu_eula moxu_platform_desktop moxu_platform_desktop_services moxu_platform_x11
       moxu_capture_overlay_ui moxu_capture_preferences moxu_capture moxu_image moxu_repositories
       moxu_usage_counters moxu_telemetry_upload moxu_localization moxu_themes moxu_ocr moxu_ocr_controller moxu_ocr_ui
       moxu_communication_controller moxu_phone_link moxu_clipboard_services moxu_clipboard_controller
       moxu_app_commands moxu_app_command_services moxu_ui_tray moxu_clipboard_ui moxu_captures_window
       moxu_app_feature_windows moxu_app_settings_windows moxu_app_automation_windows moxu_automation_ui moxu_capture_toolbars_ui moxu_ocr_language_window moxu_ui_wizard moxu_password_lock moxu_platform_tray moxu_platform_input
       PkgConfig::gtk3)
target_compile_definitions(moxu_app PRIVATE MOXU_VERSION="${PROJECT_VERSION}")
