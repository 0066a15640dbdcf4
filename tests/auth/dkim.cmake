# DKIM: unit tables, and messages signed by dkimpy (generated at build time).
ks_test(NAME auth_dkim_test LABEL auth
  SOURCES ${KS_TEST_DIR}/dkim_test.cpp LIBS ks_auth)

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/tests/auth/dkim_cases.json
  COMMAND /usr/bin/python3 ${KS_TEST_DIR}/dkim_sign_cases.py ${CMAKE_BINARY_DIR}/tests/auth/dkim_cases.json
  DEPENDS ${KS_TEST_DIR}/dkim_sign_cases.py)
add_custom_target(auth_dkim_cases_json DEPENDS ${CMAKE_BINARY_DIR}/tests/auth/dkim_cases.json)
ks_test(NAME auth_dkim_peer_test LABEL auth
  SOURCES ${KS_TEST_DIR}/dkim_peer_test.cpp LIBS ks_auth nlohmann_json::nlohmann_json)
add_dependencies(auth_dkim_peer_test auth_dkim_cases_json)
ks_test(NAME auth_dkim_large_body_test LABEL auth
  SOURCES ${KS_TEST_DIR}/dkim_large_body_test.cpp LIBS ks_auth)
ks_test(NAME auth_dkim_script_body_test LABEL auth
  SOURCES ${KS_TEST_DIR}/dkim_script_body_test.cpp LIBS ks_lua ks_auth OpenSSL::Crypto)
