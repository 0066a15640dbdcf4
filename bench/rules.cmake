# Rule language, conditions, a 50 MB ADD_HEADER and the keyword automaton,
# each beside its anchor: build/bench/rules.
add_executable(bench_rules ${CMAKE_CURRENT_SOURCE_DIR}/rules.cpp)
set_target_properties(bench_rules PROPERTIES OUTPUT_NAME rules RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_rules PRIVATE ks_rules)
target_compile_definitions(bench_rules PRIVATE KS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
