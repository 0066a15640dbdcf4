# Unit tests of the daemon shell.
ks_test(NAME daemon_tie_test LABEL daemon SOURCES ${KS_TEST_DIR}/quorad/tie_test.cpp LIBS ks_daemon)
ks_test(NAME daemon_services_test LABEL daemon SOURCES ${KS_TEST_DIR}/services_test.cpp LIBS ks_daemon)
ks_test(NAME daemon_endpoints_test LABEL daemon SOURCES ${KS_TEST_DIR}/util/endpoints_test.cpp LIBS ks_daemon)
ks_test(NAME daemon_ssl_context_test LABEL daemon SOURCES ${KS_TEST_DIR}/util/ssl_context_test.cpp LIBS ks_daemon)
ks_test(NAME daemon_sibling_link_test LABEL daemon SOURCES ${KS_TEST_DIR}/util/sibling_link_test.cpp LIBS ks_daemon)
ks_test(NAME daemon_inventory_test LABEL daemon SOURCES ${KS_TEST_DIR}/inventory_test.cpp LIBS ks_daemon)
ks_test(NAME daemon_connection_caps_test LABEL daemon SOURCES ${KS_TEST_DIR}/connection_caps_test.cpp LIBS ks_daemon)
