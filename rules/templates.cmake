# Report and notice templates, translation files, the in-memory zip builder and zip store.
target_sources(ks_rules PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/templates/templates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/templates/translations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/templates/observer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repacker/expand.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repacker/entry_namer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repacker/zip_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repacker/zip_store.cpp)
target_link_libraries(ks_rules PUBLIC PkgConfig::CTEMPLATE PkgConfig::LIBZIP)
