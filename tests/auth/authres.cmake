# Authentication-Results values, and the fields parsed by python3-authres.
ks_test(NAME auth_authres_test LABEL auth
  SOURCES ${KS_TEST_DIR}/authres_test.cpp LIBS ks_auth)
add_executable(auth_authres_dump ${KS_TEST_DIR}/authres_dump.cpp)
target_link_libraries(auth_authres_dump PRIVATE ks_auth nlohmann_json::nlohmann_json)
ks_script_test(NAME auth_authres_peer LABEL auth
  COMMAND /usr/bin/python3 ${KS_TEST_DIR}/authres_peer_test.py)
set_tests_properties(auth_authres_peer PROPERTIES DEPENDS auth_authres_dump)
ks_test(NAME auth_x_antivirus_test LABEL auth
  SOURCES ${KS_TEST_DIR}/x_antivirus_test.cpp LIBS ks_lua)
