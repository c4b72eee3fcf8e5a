moxu_add_bench(moxu_script_engine_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/script_engine_bench.cpp
  LIBS moxu_script_engine)
target_compile_definitions(moxu_script_engine_bench PRIVATE MOXU_BENCH_PROGRAM_DIR="${CMAKE_CURRENT_LIST_DIR}")
