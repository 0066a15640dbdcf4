# The BCC entrance service and its report mail.
ks_test(NAME daemon_bcc_service_test LABEL daemon SOURCES ${KS_TEST_DIR}/bcc_service_test.cpp LIBS ks_daemon)
