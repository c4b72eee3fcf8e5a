moxu_add_bench(moxu_database_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/database_bench.cpp LIBS moxu_database)
