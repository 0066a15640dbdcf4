# The BCC entrance service.
target_sources(ks_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bcc.cpp)
target_link_libraries(ks_daemon PUBLIC ks_smtp ks_mailq ks_policy ks_sandbox ks_rules ks_lua)
