moxu_add_gtest(moxu_wizard_tests LABELS x11
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/wizard_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wizard_download_test.cpp
  LIBS moxu_ui_wizard moxu_database moxu_https_server)
target_include_directories(moxu_wizard_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)

# The wizard behind the real first-run gate of the start-up.
moxu_add_gtest(moxu_wizard_first_run_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wizard_first_run_test.cpp
  LIBS moxu_ui_wizard moxu_app moxu_https_server)
target_include_directories(moxu_wizard_first_run_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
