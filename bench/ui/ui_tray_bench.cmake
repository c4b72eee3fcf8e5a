moxu_add_bench(moxu_ui_tray_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_menu_bench.cpp LIBS moxu_ui_tray)
