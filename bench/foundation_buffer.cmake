# Message-buffer append throughput (Google Benchmark).
if(TARGET benchmark::benchmark)
  add_executable(bench_foundation_buffer ${CMAKE_CURRENT_LIST_DIR}/foundation_buffer_bench.cpp)
  target_link_libraries(bench_foundation_buffer PRIVATE ks_foundation benchmark::benchmark benchmark::benchmark_main)
endif()
