# The BCC entrance's check step: blind copies to the sandbox analyzer.
target_sources(ks_policy PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bcc/driver.cpp)
target_link_libraries(ks_policy PUBLIC ks_sandbox ks_smtp)
