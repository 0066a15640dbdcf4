# Script-side message parsing and walking, memory of a large file-backed
# message, many sleeping hooks: build/bench/lua.
add_executable(bench_lua ${CMAKE_CURRENT_SOURCE_DIR}/lua.cpp)
set_target_properties(bench_lua PROPERTIES OUTPUT_NAME lua RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_lua PRIVATE ks_lua)
ks_link_allocator(bench_lua)
