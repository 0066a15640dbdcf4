# The DNS resolver: codec, configuration reader, text dump, transport and front end.
ks_test(NAME dns_codec_test LABEL dns SOURCES ${KS_TEST_DIR}/codec_test.cpp LIBS ks_dns)
ks_test(NAME dns_resolver_config_test LABEL dns SOURCES ${KS_TEST_DIR}/resolver_config_test.cpp LIBS ks_dns)
ks_test(NAME dns_dump_test LABEL dns SOURCES ${KS_TEST_DIR}/dump_test.cpp LIBS ks_dns)
ks_test(NAME dns_query_manager_test LABEL dns SOURCES ${KS_TEST_DIR}/query_manager_test.cpp LIBS ks_dns)
ks_test(NAME dns_resolver_test LABEL dns SOURCES ${KS_TEST_DIR}/resolver_test.cpp LIBS ks_dns)
