ks_test(NAME smtp_verdict_test LABEL smtp SOURCES ${KS_TEST_DIR}/verdict_test.cpp LIBS ks_smtp)
