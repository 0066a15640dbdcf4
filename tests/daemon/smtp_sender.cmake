ks_test(NAME daemon_smtp_sender_test LABEL smtp SOURCES ${KS_TEST_DIR}/smtp_sender_test.cpp LIBS ks_daemon ks_smtp)
# The SMTP entrance's next hop from smtp_sender_relay.
ks_test(NAME daemon_smtp_relay_test LABEL smtp SOURCES ${KS_TEST_DIR}/smtp_relay_test.cpp LIBS ks_daemon)
