# The SMTP policy driver: smtp_hook's context, its result table and the verdict application.
target_sources(ks_policy PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/result.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apply.cpp)
target_link_libraries(ks_policy PUBLIC PkgConfig::GMIME PkgConfig::LUA Boost::filesystem)
