moxu_add_gtest(moxu_core_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/channels_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/panic_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/time_util_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wiped_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_item_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/atomic_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rgba_image_test.cpp
  LIBS moxu_core)

moxu_add_gtest(moxu_session_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_x11_test.cpp
  LIBS PkgConfig::x11)
