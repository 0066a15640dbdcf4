# The statistics daemon's client against a fake daemon on a UNIX socket.
ks_test(NAME clients_cantod_test LABEL clients SOURCES ${KS_TEST_DIR}/cantod_test.cpp LIBS ks_clients Boost::filesystem)
