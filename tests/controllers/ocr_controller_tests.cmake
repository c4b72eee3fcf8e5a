moxu_add_gtest(moxu_ocr_controller_tests LABELS ocr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_controller_test.cpp
  LIBS moxu_ocr_controller PkgConfig::cairo)
