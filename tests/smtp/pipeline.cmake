ks_test(NAME smtp_verdict_test LABEL smtp SOURCES ${KS_TEST_DIR}/verdict_test.cpp LIBS ks_smtp)
ks_test(NAME smtp_task_test LABEL smtp SOURCES ${KS_TEST_DIR}/task_test.cpp LIBS ks_smtp)
ks_test(NAME smtp_steps_test LABEL smtp SOURCES ${KS_TEST_DIR}/steps_test.cpp LIBS ks_smtp)
