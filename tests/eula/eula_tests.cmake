moxu_add_gtest(moxu_eula_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/eula_test.cpp
  LIBS moxu_eula)
