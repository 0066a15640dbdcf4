# DKIM: tag lists, key records, header index, canonicalisation, hashing, signatures.
target_sources(ks_auth PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dkim/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dkim/tag_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dkim/key_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dkim/header_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dkim/canonicalizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dkim/hasher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dkim/body_digests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dkim/signature.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dkim/async_signatures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dkim/key_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dkim/key_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dkim/verify.cpp)
# libsodium for Ed25519 verification (see dkim/verify.cpp).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
target_link_libraries(ks_auth PUBLIC ks_foundation OpenSSL::Crypto PRIVATE PkgConfig::SODIUM)
