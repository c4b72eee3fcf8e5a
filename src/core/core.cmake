moxu_library(moxu_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/panic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diagnostic_files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/time_util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/random.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wiped.cpp
    ${CMAKE_CURRENT_LIST_DIR}/atomic_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_item.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rgba_image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tray_command.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heap_trim.cpp
  LIBS moxu_asio fmt::fmt spdlog::spdlog Threads::Threads PkgConfig::crypto)
