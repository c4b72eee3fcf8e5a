# The phone link's controller over real sockets on 127.0.0.1 and a real database.
moxu_add_gtest(moxu_communication_controller_tests LABELS net TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/communication_controller_test.cpp
  LIBS moxu_communication_controller moxu_phone_peer)
