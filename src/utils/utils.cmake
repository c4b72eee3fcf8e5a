moxu_library(moxu_utils
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/data_folders.cpp
  LIBS moxu_core moxu_platform_desktop)
