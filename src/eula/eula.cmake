moxu_library(moxu_eula
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/eula.cpp
  LIBS moxu_core moxu_utils)
