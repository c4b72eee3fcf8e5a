# The whole program's resident memory after start-up, after use and a minute after the last
# window closed; starts its own Xvfb and session bus.
if(NOT TARGET PkgConfig::moxu_bench_fontconfig)
  pkg_check_modules(moxu_bench_fontconfig REQUIRED IMPORTED_TARGET fontconfig)
endif()
moxu_add_bench(moxu_memory_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_bench.cpp
  LIBS moxu_test_support moxu_repositories PkgConfig::gio PkgConfig::x11 PkgConfig::cairo
       PkgConfig::moxu_bench_fontconfig)
add_dependencies(moxu_memory_bench moxu-notes-tray)
target_compile_definitions(moxu_memory_bench PRIVATE MOXU_TRAY_EXECUTABLE="$<TARGET_FILE:moxu-notes-tray>")
