moxu_add_bench(moxu_clipboard_window_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_window_bench.cpp
  LIBS moxu_clipboard_ui moxu_repositories)
