# The sandbox-analysis service.
ks_test(NAME daemon_tavrix_service_test LABEL sandbox SOURCES ${KS_TEST_DIR}/tavrix_service_test.cpp LIBS ks_daemon)
