moxu_add_gtest(moxu_database_tests LABELS storage
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sqlite_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/database_service_test.cpp
  LIBS moxu_database)
