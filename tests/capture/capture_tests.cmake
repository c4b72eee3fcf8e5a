# The capture use case over a real encrypted database, an in-memory clipboard and a recording
# desktop.
moxu_add_gtest(moxu_capture_tests LABELS storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_capture_test.cpp
  LIBS moxu_capture)

if(NOT TARGET PkgConfig::moxu_test_fontconfig)
  pkg_check_modules(moxu_test_fontconfig REQUIRED IMPORTED_TARGET fontconfig)
endif()
# The capture OCR task with the real engine.
moxu_add_gtest(moxu_capture_ocr_tests LABELS ocr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_ocr_task_test.cpp
  LIBS moxu_capture moxu_phone_peer PkgConfig::cairo PkgConfig::moxu_test_fontconfig)

# From the overlay to the X clipboard with the real engine.
moxu_add_gtest(moxu_capture_end_to_end_x11_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_end_to_end_x11_test.cpp ${CMAKE_CURRENT_LIST_DIR}/lsan_suppressions.cpp
  LIBS moxu_capture moxu_capture_overlay_ui moxu_ocr_ui moxu_platform_x11 PkgConfig::x11 PkgConfig::cairo
       PkgConfig::moxu_test_fontconfig)
