# The shared value types: queue-entry forms of connection facts and envelope.
ks_test(NAME smtp_queue_entry_test LABEL smtp SOURCES ${KS_TEST_DIR}/queue_entry_test.cpp LIBS ks_smtp)
