find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# Standalone Asio is header-only.
add_library(moxu_asio INTERFACE)
target_compile_definitions(moxu_asio INTERFACE ASIO_NO_DEPRECATED)
target_link_libraries(moxu_asio INTERFACE Threads::Threads)

# Library groups append themselves here so the executable links what exists.
define_property(GLOBAL PROPERTY MOXU_LIBRARIES BRIEF_DOCS "moxu libraries" FULL_DOCS "moxu libraries")

# moxu_library(name SOURCES ... LIBS ...): one static library per folder group.
function(moxu_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  moxu_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY MOXU_LIBRARIES ${name})
endfunction()

# Adds src/<group>/CMakeLists.txt (or tests/…) for every group folder that has one.
function(moxu_add_groups)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
