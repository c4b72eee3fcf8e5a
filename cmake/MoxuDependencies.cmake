find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# Standalone Asio is header-only.
add_library(moxu_asio INTERFACE)
# Asio picks aligned_alloc or operator new by whether libstdc++'s config was seen first, which
# differs between translation units (allocating with one and freeing with the other).
target_compile_definitions(moxu_asio INTERFACE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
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


find_package(nlohmann_json REQUIRED)
# Every system library the program uses, as imported targets PkgConfig::<name>.
pkg_check_modules(gtk3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(gio REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(x11 REQUIRED IMPORTED_TARGET x11 xtst xfixes xi xrandr xext)
pkg_check_modules(cairo REQUIRED IMPORTED_TARGET cairo cairo-xlib pangocairo)
pkg_check_modules(libsecret REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(crypto REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(argon2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(sqlcipher REQUIRED IMPORTED_TARGET sqlcipher)
pkg_check_modules(tesseract REQUIRED IMPORTED_TARGET tesseract lept)
pkg_check_modules(leptonica REQUIRED IMPORTED_TARGET lept)
pkg_check_modules(curl REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(qrencode REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(pcre2 REQUIRED IMPORTED_TARGET libpcre2-8)

# Each module group describes itself in a fragment file (<name>.cmake) beside its sources;
# src/ and tests/ include every fragment they hold, so groups never edit a shared list.
macro(moxu_include_all_fragments dir)
  file(GLOB_RECURSE moxu_fragments CONFIGURE_DEPENDS ${dir}/*.cmake)
  list(SORT moxu_fragments)
  foreach(moxu_fragment ${moxu_fragments})
    include(${moxu_fragment})
  endforeach()
endmacro()
