moxu_add_gtest(moxu_ocr_tests LABELS ocr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_service_test.cpp
  LIBS moxu_ocr PkgConfig::cairo)
