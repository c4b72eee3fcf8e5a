if(NOT TARGET PkgConfig::moxu_test_fontconfig)
  pkg_check_modules(moxu_test_fontconfig REQUIRED IMPORTED_TARGET fontconfig)
endif()
moxu_add_gtest(moxu_ocr_tests LABELS ocr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_service_test.cpp
  LIBS moxu_ocr PkgConfig::cairo PkgConfig::moxu_test_fontconfig)
