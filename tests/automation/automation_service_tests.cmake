moxu_add_gtest(moxu_automation_service_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_service_test.cpp
  LIBS moxu_automation_service)
