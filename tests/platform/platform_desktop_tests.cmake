moxu_add_gtest(moxu_platform_desktop_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/known_folders_test.cpp
  LIBS moxu_platform_desktop)
