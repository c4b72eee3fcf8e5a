# The OCR progress popup: its rules and painting, and the real window under Xvfb.
moxu_add_gtest(moxu_ocr_ui_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_loading_window_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../capture/lsan_suppressions.cpp
  LIBS moxu_ocr_ui moxu_image)
target_compile_definitions(moxu_ocr_ui_tests PRIVATE MOXU_TEST_REFERENCE_DIR="${CMAKE_CURRENT_LIST_DIR}/reference")
moxu_add_gtest(moxu_ocr_ui_x11_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_loading_window_x11_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../capture/lsan_suppressions.cpp
  LIBS moxu_ocr_ui PkgConfig::x11)
