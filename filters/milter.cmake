# Milter entrance: packet reader and writer, packet decoding, the framed wire
# layer and the session.
target_sources(ks_filters PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/milter/action.cpp
  ${CMAKE_CURRENT_LIST_DIR}/milter/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/milter/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/milter/packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/milter/packet_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/milter/packet_writer.cpp)
