# bench/foundation: the framed IPC link over a socketpair, and the message
# buffers when their benchmark source is present. Each source registers its
# benchmarks only; benchmark_main supplies main().
if(benchmark_FOUND)
  set(KS_FOUNDATION_BENCH_SOURCES ${CMAKE_CURRENT_LIST_DIR}/foundation_bench.cpp)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/foundation_buffer_bench.cpp)
    list(APPEND KS_FOUNDATION_BENCH_SOURCES ${CMAKE_CURRENT_LIST_DIR}/foundation_buffer_bench.cpp)
  endif()
  add_executable(bench_foundation ${KS_FOUNDATION_BENCH_SOURCES})
  set_target_properties(bench_foundation PROPERTIES OUTPUT_NAME foundation)
  target_link_libraries(bench_foundation PRIVATE ks_foundation benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(bench_foundation PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/proto)
endif()
