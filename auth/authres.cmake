# Authentication-Results values from SPF and DKIM results.
target_sources(ks_auth PRIVATE ${CMAKE_CURRENT_LIST_DIR}/authres/authres.cpp)
