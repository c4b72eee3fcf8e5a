# The automation service's shared listing of a working folder's input images.
moxu_library(moxu_automation_service
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_service.cpp
  LIBS moxu_core)
