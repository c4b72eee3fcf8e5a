moxu_add_gtest(moxu_app_commands_tests LABELS storage
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hotkeys_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_handler_test.cpp
  LIBS moxu_app_commands)

moxu_add_gtest(moxu_app_commands_x11_tests LABELS x11
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hotkeys_x11_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_interaction_x11_test.cpp
  LIBS moxu_app_commands PkgConfig::x11)
