# Schema checks of the sibling-daemon, mail-queue, statistics, rule-set and
# native-check files.
ks_test(NAME proto_schema_b_test LABEL proto
  SOURCES ${KS_TEST_DIR}/schema_b_test.cpp LIBS ks_proto)
