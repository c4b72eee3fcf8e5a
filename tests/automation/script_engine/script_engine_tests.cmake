moxu_add_gtest(moxu_script_engine_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lexer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parser_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/evaluator_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/robustness_test.cpp
  LIBS moxu_script_engine)
