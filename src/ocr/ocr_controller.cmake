# The OCR controller: configuration, runs on the blocking pool, the OCR history.
moxu_library(moxu_ocr_controller
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_controller.cpp
  LIBS moxu_ocr moxu_ocr_history)
