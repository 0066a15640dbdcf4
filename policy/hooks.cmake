# What the hook drivers and contexts share.
target_sources(ks_policy PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hook_support.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/request_report.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/request_driver.cpp)
