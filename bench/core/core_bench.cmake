moxu_add_bench(moxu_core_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/channels_bench.cpp LIBS moxu_core)
