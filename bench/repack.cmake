# Small checks while 50 MiB messages are repacked, on the loop and on the
# worker in one run: build/bench/repack.
add_executable(bench_repack ${CMAKE_CURRENT_SOURCE_DIR}/repack.cpp)
set_target_properties(bench_repack PROPERTIES OUTPUT_NAME repack RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_repack PRIVATE ks_rules)
target_compile_definitions(bench_repack PRIVATE KS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
