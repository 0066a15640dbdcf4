# The kestrad script modules and the mail objects scripts see.
target_sources(ks_lua PRIVATE
  config.cpp
  subprocess.cpp
  store.cpp
  state_helpers.cpp
  hook_result.cpp
  header_value.cpp
  mime_readers.cpp
  mime_message.cpp
  mime_part.cpp
  mime_header.cpp
  mime_body.cpp
  kestrad.cpp
  spf.cpp
  dkim.cpp
  authentication_results.cpp
  services.cpp
  reports.cpp
  url_object.cpp
)
# zarnex.config reports the version the daemon's version option prints.
set_source_files_properties(config.cpp PROPERTIES COMPILE_DEFINITIONS KS_VERSION="${PROJECT_VERSION}")
target_link_libraries(ks_lua PUBLIC ks_foundation ks_store ks_auth ks_proto ks_clients ks_sandbox PkgConfig::LUA PkgConfig::GMIME OpenSSL::Crypto
  Boost::regex ICU::uc ICU::i18n)
