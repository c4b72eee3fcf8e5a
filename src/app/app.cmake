moxu_library(moxu_app
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bootstrap_execution_policy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_line_editor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_line_image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_routine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_logs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_platform_init.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_stages.cpp
  LIBS moxu_core moxu_utils moxu_eula moxu_platform_desktop moxu_capture_overlay_ui moxu_capture_preferences
       moxu_repositories moxu_image PkgConfig::gtk3)
target_compile_definitions(moxu_app PRIVATE MOXU_VERSION="${PROJECT_VERSION}")
