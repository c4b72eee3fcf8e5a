moxu_add_gtest(moxu_app_feature_windows_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/feature_windows_test.cpp
  LIBS moxu_app_feature_windows)
