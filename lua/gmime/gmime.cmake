# Thin wrappers over the GMime calls of the mail objects, the modifier and the repacker.
target_sources(ks_lua PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gmime.cpp)
