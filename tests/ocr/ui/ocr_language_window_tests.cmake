# The OCR language manager under Xvfb against a language-data server on 127.0.0.1.
moxu_add_gtest(moxu_ocr_language_window_tests LABELS x11 TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_language_window_test.cpp
  LIBS moxu_ocr_language_window moxu_repositories moxu_https_server)
