# The sibling-daemon client services and the script-side operations over their clients.
ks_test(NAME daemon_siblings_service_test LABEL daemon SOURCES ${KS_TEST_DIR}/siblings_service_test.cpp LIBS ks_daemon)
