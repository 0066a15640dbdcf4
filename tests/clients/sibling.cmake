# The sibling daemons' clients against scripted daemons on socket pairs.
ks_test(NAME clients_sibling_test LABEL clients
  SOURCES ${KS_TEST_DIR}/ostrav_test.cpp ${KS_TEST_DIR}/antispam_test.cpp ${KS_TEST_DIR}/lirvex_test.cpp
          ${KS_TEST_DIR}/selvad_test.cpp
  LIBS ks_clients)
# The sibling stand-ins (Python) driven by the real clients.
ks_test(NAME clients_standins_test LABEL clients SOURCES ${KS_TEST_DIR}/standins_test.cpp LIBS ks_clients ZLIB::ZLIB)
# What the message layers share: framing of one message, strict parsing, the receive guard, serials.
ks_test(NAME clients_message_layer_test LABEL clients SOURCES ${KS_TEST_DIR}/message_layer_test.cpp LIBS ks_clients)
