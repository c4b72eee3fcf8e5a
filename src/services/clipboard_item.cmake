moxu_library(moxu_clipboard_item
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_item.cpp
  LIBS moxu_core)
