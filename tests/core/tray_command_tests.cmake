moxu_add_gtest(moxu_tray_command_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_command_test.cpp
  LIBS moxu_core)
