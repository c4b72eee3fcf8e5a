moxu_add_gtest(moxu_utils_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/data_folders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/machine_id_test.cpp
  LIBS moxu_utils)
