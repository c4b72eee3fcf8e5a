# The OCR history repository.
moxu_library(moxu_ocr_history
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_history_repo.cpp
  LIBS moxu_database)
