moxu_library(moxu_socket_server
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/socket_frames.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_server.cpp
  LIBS moxu_core moxu_asio nlohmann_json::nlohmann_json PkgConfig::crypto)
