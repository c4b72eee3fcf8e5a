moxu_add_gtest(moxu_ui_password_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/password_dialog_test.cpp
  LIBS moxu_ui_password moxu_repositories)
