# Queue-entry forms of connection facts and envelope.
target_sources(ks_smtp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/queue_entry.cpp)
# The check every address a hook names passes before it reaches a wire.
target_sources(ks_smtp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/address_text.cpp)
