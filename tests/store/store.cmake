# The local key-value store over SQLite.
ks_test(NAME store_sqlite_store_test LABEL store SOURCES ${KS_TEST_DIR}/sqlite_store_test.cpp LIBS ks_store)
