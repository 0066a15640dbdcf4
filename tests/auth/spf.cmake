# SPF: unit tables, the RFC 7208 suite over an in-memory zone, pyspf as oracle.
ks_test(NAME auth_spf_test LABEL auth
  SOURCES ${KS_TEST_DIR}/spf_test.cpp LIBS ks_auth)

set(KS_RFC7208_YAML /usr/share/doc/python3-spf/rfc7208-tests.yml.gz)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/tests/auth/rfc7208.json
  COMMAND /usr/bin/python3 ${KS_TEST_DIR}/rfc7208_to_json.py ${KS_RFC7208_YAML}
          ${CMAKE_BINARY_DIR}/tests/auth/rfc7208.json
  DEPENDS ${KS_TEST_DIR}/rfc7208_to_json.py ${KS_RFC7208_YAML})
add_custom_target(auth_rfc7208_json DEPENDS ${CMAKE_BINARY_DIR}/tests/auth/rfc7208.json)
ks_test(NAME auth_spf_rfc7208_test LABEL auth
  SOURCES ${KS_TEST_DIR}/spf_rfc7208_test.cpp LIBS ks_auth nlohmann_json::nlohmann_json)
add_dependencies(auth_spf_rfc7208_test auth_rfc7208_json)

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/tests/auth/pyspf_oracle.json
  COMMAND /usr/bin/python3 ${KS_TEST_DIR}/pyspf_oracle.py ${CMAKE_BINARY_DIR}/tests/auth/pyspf_oracle.json 3000
  DEPENDS ${KS_TEST_DIR}/pyspf_oracle.py)
add_custom_target(auth_pyspf_oracle_json DEPENDS ${CMAKE_BINARY_DIR}/tests/auth/pyspf_oracle.json)
ks_test(NAME auth_spf_oracle_test LABEL auth
  SOURCES ${KS_TEST_DIR}/spf_oracle_test.cpp LIBS ks_auth nlohmann_json::nlohmann_json)
add_dependencies(auth_spf_oracle_test auth_pyspf_oracle_json)

# Through the DNS front end, once the resolver and its test helpers are in the tree.
if(TARGET ks_dns AND EXISTS ${CMAKE_SOURCE_DIR}/tests/dns/dns_test_support.hpp)
  ks_test(NAME auth_resolver_adapter_test LABEL auth
    SOURCES ${KS_TEST_DIR}/resolver_adapter_test.cpp LIBS ks_auth nlohmann_json::nlohmann_json)
  add_dependencies(auth_resolver_adapter_test auth_rfc7208_json)
endif()
