moxu_add_gtest(moxu_automation_service_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_service_test.cpp ${CMAKE_CURRENT_LIST_DIR}/script_generation_test.cpp
  LIBS moxu_automation_service moxu_script_engine)

moxu_add_gtest(moxu_automation_images_tests LABELS ocr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_builtins_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../capture/lsan_suppressions.cpp
  LIBS moxu_script_engine moxu_automation_images PkgConfig::cairo)

moxu_add_gtest(moxu_automation_replay_tests LABELS ocr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../capture/lsan_suppressions.cpp
  LIBS moxu_automation_images PkgConfig::cairo)
