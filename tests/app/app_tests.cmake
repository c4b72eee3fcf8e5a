moxu_add_gtest(moxu_app_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bootstrap_coordinator_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_line_image_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_routine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_platform_init_test.cpp
  LIBS moxu_app)
moxu_add_gtest(moxu_app_x11_tests LABELS x11
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/program_x11_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/foreign_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_platform_init_x11_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_line_editor_x11_test.cpp
  LIBS moxu_app moxu_phone_peer PkgConfig::gio PkgConfig::x11)
# Both run the real program.
foreach(moxu_app_test moxu_app_tests moxu_app_x11_tests)
  add_dependencies(${moxu_app_test} moxu-notes-tray)
  target_compile_definitions(${moxu_app_test} PRIVATE MOXU_TRAY_EXECUTABLE="$<TARGET_FILE:moxu-notes-tray>")
endforeach()

moxu_add_gtest(moxu_persistence_startup_tests LABELS storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/persistence_startup_test.cpp
  LIBS moxu_app)

moxu_add_gtest(moxu_runtime_steps_tests LABELS storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_steps_test.cpp
  LIBS moxu_app)

# The real program in a headless Wayland session (mutter with XWayland).
moxu_add_gtest(moxu_app_wayland_tests LABELS wayland TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_wayland_test.cpp
  LIBS moxu_app moxu_image PkgConfig::gio PkgConfig::x11)
add_dependencies(moxu_app_wayland_tests moxu-notes-tray)
target_compile_definitions(moxu_app_wayland_tests PRIVATE MOXU_TRAY_EXECUTABLE="$<TARGET_FILE:moxu-notes-tray>")
