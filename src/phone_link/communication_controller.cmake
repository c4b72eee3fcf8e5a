# The phone link's controller: the TCP server, its message loop and the devices it records.
moxu_library(moxu_communication_controller
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/communication_controller.cpp
  LIBS moxu_core moxu_socket_server moxu_phone_link moxu_repositories PkgConfig::crypto)
