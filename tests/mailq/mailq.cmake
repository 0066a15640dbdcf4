ks_test(NAME mailq_sqlite_test LABEL mailq SOURCES ${KS_TEST_DIR}/sqlite_test.cpp LIBS ks_mailq)
ks_test(NAME mailq_sqlite_store_test LABEL mailq SOURCES ${KS_TEST_DIR}/sqlite_store_test.cpp LIBS ks_mailq)
ks_test(NAME mailq_queue_entry_test LABEL mailq SOURCES ${KS_TEST_DIR}/queue_entry_test.cpp LIBS ks_smtp)
ks_test(NAME mailq_client_test LABEL mailq SOURCES ${KS_TEST_DIR}/mailq_test.cpp LIBS ks_mailq)
