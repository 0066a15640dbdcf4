# The spam-score scale shared by the rule engine and the script API.
target_sources(ks_clients PRIVATE ${CMAKE_CURRENT_LIST_DIR}/score.cpp)
