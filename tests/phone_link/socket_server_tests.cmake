# The stand-in phone app: its own library, built from the phone's side of the link only.
add_library(moxu_phone_peer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../support/phone_peer/phone_peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/phone_peer/connection_flood.cpp)
target_include_directories(moxu_phone_peer PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(moxu_phone_peer PUBLIC moxu_core nlohmann_json::nlohmann_json)
moxu_warnings(moxu_phone_peer)

moxu_add_gtest(moxu_socket_server_tests LABELS net TIMEOUT 300
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/socket_server_wire_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_server_robustness_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_server_flood_test.cpp
  LIBS moxu_socket_server moxu_phone_peer)
