# The whole program: needs an X server ($DISPLAY) and a session bus; scripts run it under Xvfb.
moxu_add_bench(moxu_app_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_bench.cpp
  LIBS moxu_core moxu_test_support moxu_repositories)
add_dependencies(moxu_app_bench moxu-notes-tray)
target_compile_definitions(moxu_app_bench PRIVATE MOXU_TRAY_EXECUTABLE="$<TARGET_FILE:moxu-notes-tray>")
