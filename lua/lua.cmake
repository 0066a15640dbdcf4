# Lua framework, script modules and the mail objects scripts see.
target_sources(ks_lua PRIVATE
  state.cpp
  registry_ref.cpp
  coroutine.cpp
  regex.cpp
  zarnex.cpp
  ip_address.cpp
  lookup.cpp
  config.cpp
  subprocess.cpp
  store.cpp
)
# zarnex.config reports the version the daemon's version option prints.
set_source_files_properties(config.cpp PROPERTIES COMPILE_DEFINITIONS KS_VERSION="${PROJECT_VERSION}")
target_link_libraries(ks_lua PUBLIC ks_foundation ks_proto PkgConfig::LUA Boost::regex ICU::uc ICU::i18n)
