# Sockets, the TLS stream wrapper, acceptor sets, framed IPC links, the async
# worker and the job storage of asynchronous steps.
target_sources(ks_foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/async_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/held_bytes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/job_storage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_ipc_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ssl_stream_wrapper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_acceptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_connector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_socket.cpp)
target_link_libraries(ks_foundation PUBLIC Boost::thread OpenSSL::SSL OpenSSL::Crypto)
