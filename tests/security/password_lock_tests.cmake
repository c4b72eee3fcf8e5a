moxu_add_gtest(moxu_password_lock_tests LABELS storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/password_lock_test.cpp
  LIBS moxu_password_lock)
