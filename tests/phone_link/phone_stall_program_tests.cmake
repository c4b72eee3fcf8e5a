# The real program with a phone that stops reading, on the private X server.
moxu_add_gtest(moxu_phone_stall_program_x11_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/phone_stall_program_x11_test.cpp
  LIBS moxu_app moxu_phone_peer)
add_dependencies(moxu_phone_stall_program_x11_tests moxu-notes-tray)
target_compile_definitions(moxu_phone_stall_program_x11_tests PRIVATE
  MOXU_TRAY_EXECUTABLE="$<TARGET_FILE:moxu-notes-tray>")
