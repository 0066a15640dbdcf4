# The mail queue stand-in, in C++ so that it never limits a benchmark: build/standins/mailq.
add_executable(ks_standin_mailq ${CMAKE_CURRENT_SOURCE_DIR}/mailq/main.cpp)
set_target_properties(ks_standin_mailq PROPERTIES OUTPUT_NAME mailq RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standins)
target_link_libraries(ks_standin_mailq PRIVATE ks_proto OpenSSL::Crypto Threads::Threads)
