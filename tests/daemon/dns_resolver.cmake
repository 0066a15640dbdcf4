# The DNS resolver service and the scripts' DNS interfaces.
ks_test(NAME daemon_dns_resolver_service_test LABEL dns SOURCES ${KS_TEST_DIR}/dns_resolver_service_test.cpp LIBS ks_daemon)
