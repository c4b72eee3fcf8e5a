moxu_add_gtest(moxu_security_tests LABELS storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_manager_test.cpp
  LIBS moxu_security)
