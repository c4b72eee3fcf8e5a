moxu_add_gtest(moxu_localization_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/localization_manager_test.cpp
  LIBS moxu_localization nlohmann_json::nlohmann_json)
