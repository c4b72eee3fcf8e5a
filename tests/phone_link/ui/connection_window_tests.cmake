# The pairing window under Xvfb: its code read back with zbarimg, the clipboard with xclip and a
# real phone connection ended through it.
moxu_add_gtest(moxu_connection_window_tests LABELS x11 TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_window_test.cpp
  LIBS moxu_connection_window moxu_phone_peer nlohmann_json::nlohmann_json)
