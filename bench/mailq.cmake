# Mail queue round trips through the stand-in and local-store puts and gets: build/bench/mailq.
add_executable(bench_mailq ${CMAKE_CURRENT_SOURCE_DIR}/mailq.cpp)
set_target_properties(bench_mailq PROPERTIES OUTPUT_NAME mailq RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_mailq PRIVATE ks_mailq ks_store)
target_compile_definitions(bench_mailq PRIVATE KS_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_mailq ks_standin_mailq)
