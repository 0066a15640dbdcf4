# Milter entrance: wire layer and session.
ks_test(NAME filters_milter_packet_test LABEL filters
  SOURCES ${KS_TEST_DIR}/packet_test.cpp LIBS ks_filters)
ks_test(NAME filters_milter_client_test LABEL filters
  SOURCES ${KS_TEST_DIR}/client_test.cpp LIBS ks_filters)
