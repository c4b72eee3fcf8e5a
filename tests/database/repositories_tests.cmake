moxu_add_gtest(moxu_repositories_tests LABELS storage
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings_repository_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repositories_test.cpp
  LIBS moxu_repositories)
