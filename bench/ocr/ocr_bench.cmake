# OCR against the tesseract command (Debian's tesseract-ocr) and the image core on screen-sized pictures.
if(NOT TARGET PkgConfig::moxu_bench_fontconfig)
  pkg_check_modules(moxu_bench_fontconfig REQUIRED IMPORTED_TARGET fontconfig)
endif()
moxu_add_bench(moxu_ocr_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_bench.cpp
  LIBS moxu_ocr_controller moxu_test_support PkgConfig::cairo PkgConfig::moxu_bench_fontconfig)
