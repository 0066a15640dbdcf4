# Resolver look-ups per second against a warm local server: build/bench/dns_lookups, run by bench/dns.
add_executable(bench_dns_lookups ${CMAKE_CURRENT_SOURCE_DIR}/dns_lookups.cpp)
set_target_properties(bench_dns_lookups PROPERTIES OUTPUT_NAME dns_lookups RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_dns_lookups PRIVATE ks_dns)
target_include_directories(bench_dns_lookups PRIVATE ${CMAKE_SOURCE_DIR})
