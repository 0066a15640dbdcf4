# Milter entrance: wire layer and session.
ks_test(NAME filters_milter_packet_test LABEL filters
  SOURCES ${KS_TEST_DIR}/packet_test.cpp LIBS ks_filters)
ks_test(NAME filters_milter_client_test LABEL filters
  SOURCES ${KS_TEST_DIR}/client_test.cpp LIBS ks_filters)
ks_test(NAME filters_milter_wire_test LABEL filters
  SOURCES ${KS_TEST_DIR}/milter_wire_test.cpp LIBS ks_filters)
# The session behind a scripted driver, for miltertest and Postfix (tests/e2e).
add_executable(milter_test_server ${KS_TEST_DIR}/milter_test_server.cpp)
target_link_libraries(milter_test_server PRIVATE ks_filters Threads::Threads)
target_include_directories(milter_test_server PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/proto)
