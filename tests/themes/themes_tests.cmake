moxu_add_gtest(moxu_themes_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/themes_test.cpp
  LIBS moxu_themes)
