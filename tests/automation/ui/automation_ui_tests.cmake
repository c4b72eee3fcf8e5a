moxu_add_gtest(moxu_automation_ui_tests LABELS x11 TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/script_editor_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../../capture/lsan_suppressions.cpp
  LIBS moxu_automation_ui)

moxu_add_gtest(moxu_automation_runner_tests LABELS x11 TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_runner_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../../capture/lsan_suppressions.cpp
  LIBS moxu_automation_ui)
