# The milter service: listeners, pool signals, statistics, messages decided by milter_hook.
ks_test(NAME daemon_milter_service_test LABEL daemon SOURCES ${KS_TEST_DIR}/milter_service_test.cpp LIBS ks_daemon)
