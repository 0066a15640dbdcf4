# The DNS resolver: codec, configuration reader, text dump, transport and front end.
ks_test(NAME dns_codec_test LABEL dns SOURCES ${KS_TEST_DIR}/codec_test.cpp LIBS ks_dns)
ks_test(NAME dns_resolver_config_test LABEL dns SOURCES ${KS_TEST_DIR}/resolver_config_test.cpp LIBS ks_dns)
ks_test(NAME dns_dump_test LABEL dns SOURCES ${KS_TEST_DIR}/dump_test.cpp LIBS ks_dns)
ks_test(NAME dns_query_manager_test LABEL dns SOURCES ${KS_TEST_DIR}/query_manager_test.cpp LIBS ks_dns)
ks_test(NAME dns_resolver_test LABEL dns SOURCES ${KS_TEST_DIR}/resolver_test.cpp LIBS ks_dns)
# The resolver as a command, for the end-to-end tests against real servers.
add_executable(dns_lookup ${KS_TEST_DIR}/dns_lookup.cpp)
target_link_libraries(dns_lookup PRIVATE ks_dns)
target_include_directories(dns_lookup PRIVATE ${CMAKE_SOURCE_DIR})
