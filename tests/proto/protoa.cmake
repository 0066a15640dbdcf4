# Schema checks of the configuration, control-link, state and incident files,
# and the Python/C++ codec round trip shared by every schema owner.
ks_test(NAME proto_schema_a_test LABEL proto
  SOURCES ${KS_TEST_DIR}/schema_a_test.cpp LIBS ks_proto)

# Links every schema in whole so that any message type can be named.
add_executable(proto_echo ${KS_TEST_DIR}/proto_echo.cpp)
target_link_libraries(proto_echo PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,ks_proto>" protobuf::libprotobuf)
add_dependencies(proto_echo ks_proto_py)

ks_script_test(NAME proto_roundtrip_test LABEL proto TIMEOUT 120
  COMMAND /usr/bin/python3 ${KS_TEST_DIR}/roundtrip_test.py $<TARGET_FILE:proto_echo>)
