moxu_add_bench(moxu_ui_tray_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_menu_bench.cpp LIBS moxu_ui_tray)
# Resident memory over 10,000 menu rebuilds of the real tray: needs an X server ($DISPLAY), e.g.
# Xvfb; it starts a session bus of its own.
moxu_add_bench(moxu_ui_tray_memory_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_memory_bench.cpp
  LIBS moxu_ui_tray moxu_test_support PkgConfig::gtk3)
