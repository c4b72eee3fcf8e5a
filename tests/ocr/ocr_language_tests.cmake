moxu_add_gtest(moxu_ocr_language_tests LABELS net
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_language_service_test.cpp
  LIBS moxu_ocr moxu_https_server)
