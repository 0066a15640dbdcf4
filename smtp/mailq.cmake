# Queue-entry forms of connection facts and envelope.
target_sources(ks_smtp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/queue_entry.cpp)
