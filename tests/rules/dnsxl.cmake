# The DNS block-list engine and conditions against nsd on loopback.
ks_test(NAME rules_dnsxl_test LABEL rules
  SOURCES ${KS_TEST_DIR}/dnsxl_test.cpp LIBS ks_rules)
