# The spamd and rspamd services: listeners, pool signals, requests decided by their hooks.
ks_test(NAME daemon_spamd_service_test LABEL daemon SOURCES ${KS_TEST_DIR}/spamd_service_test.cpp LIBS ks_daemon)
