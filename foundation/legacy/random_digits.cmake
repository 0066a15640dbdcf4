# The identifier drawn for each repacked message.
target_sources(ks_foundation PRIVATE ${CMAKE_CURRENT_LIST_DIR}/random_digits.cpp)
target_link_libraries(ks_foundation PUBLIC OpenSSL::Crypto)
