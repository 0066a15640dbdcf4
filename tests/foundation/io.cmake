# Sockets, acceptor sets, framed IPC links and the async worker.
foreach(t frame_reader held_bytes ipc_link local_ipc_link stream_socket ssl_stream_wrapper stream_acceptor async_worker)
  ks_test(NAME foundation_${t}_test LABEL foundation SOURCES ${KS_TEST_DIR}/${t}_test.cpp LIBS ks_foundation)
endforeach()
