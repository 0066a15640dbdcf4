# The SPF service.
ks_test(NAME daemon_spf_service_test LABEL auth SOURCES ${KS_TEST_DIR}/spf_service_test.cpp LIBS ks_daemon)
