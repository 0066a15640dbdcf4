# The local key-value store (the store service and lua's store module) and
# its SQLite layer.
target_sources(ks_store PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sqlite/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite/database.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite/statement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_store.cpp)
target_link_libraries(ks_store PUBLIC SQLite::SQLite3)
