# The phone link's messages, pairing QR code and the choice of network addresses.
moxu_library(moxu_phone_link
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/message.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network_interface_service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qr_code_service.cpp
  LIBS moxu_core moxu_socket_server moxu_platform_network moxu_utils moxu_asio
       nlohmann_json::nlohmann_json PkgConfig::qrencode moxu_image)
