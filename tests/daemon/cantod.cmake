# The statistics daemon's service.
ks_test(NAME daemon_cantod_service_test LABEL daemon SOURCES ${KS_TEST_DIR}/cantod_service_test.cpp LIBS ks_daemon)
