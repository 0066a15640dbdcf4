# Lua framework, script modules and the mail objects scripts see.
target_sources(ks_lua PRIVATE
  state.cpp
  registry_ref.cpp
  coroutine.cpp
  regex.cpp
  zarnex.cpp
  ip_address.cpp
)
target_link_libraries(ks_lua PUBLIC ks_foundation PkgConfig::LUA Boost::regex ICU::uc ICU::i18n)
