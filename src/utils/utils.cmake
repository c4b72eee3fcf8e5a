moxu_library(moxu_utils
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/data_folders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/machine_id.cpp
  LIBS moxu_core moxu_platform_desktop PkgConfig::crypto)
