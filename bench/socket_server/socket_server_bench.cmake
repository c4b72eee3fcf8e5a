# The stand-in phone lives with the tests; without them there is nothing to drive the server.
if(TARGET moxu_phone_peer)
  moxu_add_bench(moxu_socket_server_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_server_bench.cpp
    LIBS moxu_socket_server moxu_phone_peer)
endif()
