# The SQLite layer: database, statements, errors.
ks_test(NAME store_sqlite_test LABEL store SOURCES ${KS_TEST_DIR}/sqlite_test.cpp LIBS ks_store)
