# The sandbox client against its stand-in: build/bench/sandbox_client (run by bench/sandbox).
add_executable(bench_sandbox_client ${CMAKE_CURRENT_SOURCE_DIR}/sandbox_client.cpp)
set_target_properties(bench_sandbox_client PROPERTIES OUTPUT_NAME sandbox_client RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_sandbox_client PRIVATE ks_sandbox)
