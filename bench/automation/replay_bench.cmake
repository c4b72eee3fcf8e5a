# Replay over a folder of screen-sized pictures, with and without OCR.
moxu_add_bench(moxu_replay_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_bench.cpp
  LIBS moxu_automation_images moxu_test_support PkgConfig::cairo)
