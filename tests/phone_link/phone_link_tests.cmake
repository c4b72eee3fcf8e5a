# The phone link's messages, pairing QR code and network address choice.
moxu_add_gtest(moxu_phone_link_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network_interface_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qr_code_test.cpp
  LIBS moxu_phone_link)
