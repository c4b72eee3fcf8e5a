# Needs an X server ($DISPLAY) with xclip installed: run it under Xvfb.
moxu_add_bench(moxu_clipboard_controller_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_controller_bench.cpp
  LIBS moxu_clipboard_controller moxu_platform_x11 moxu_database)
