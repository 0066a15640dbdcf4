# URL finding and scanner streaming: build/bench/urls, driven by the bench/urls script.
add_executable(bench_urls ${CMAKE_CURRENT_SOURCE_DIR}/urls.cpp)
set_target_properties(bench_urls PROPERTIES OUTPUT_NAME urls RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_urls PRIVATE ks_clients)
