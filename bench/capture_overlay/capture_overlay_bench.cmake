# The overlay's opening needs an X server ($DISPLAY, 1920x1080); the paint and undo figures run
# headless.
moxu_add_bench(moxu_capture_overlay_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_overlay_bench.cpp
  LIBS moxu_capture_overlay_ui)
