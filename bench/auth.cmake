# SPF checks and DKIM verifications per second: build/bench/auth, driven by bench/auth/run.
add_executable(bench_auth ${CMAKE_CURRENT_SOURCE_DIR}/auth/auth_bench.cpp)
set_target_properties(bench_auth PROPERTIES OUTPUT_NAME auth RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_auth PRIVATE ks_auth nlohmann_json::nlohmann_json)
target_include_directories(bench_auth PRIVATE ${CMAKE_SOURCE_DIR})
