# The native check entrance against a trivial server on the same socket:
# bench/native (a script) drives build/bench/native_echo and the daemon.
add_executable(bench_native_echo ${CMAKE_CURRENT_SOURCE_DIR}/native_echo.cpp)
set_target_properties(bench_native_echo PROPERTIES OUTPUT_NAME native_echo RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_native_echo PRIVATE ks_proto Threads::Threads)
