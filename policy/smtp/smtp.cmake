# The SMTP policy driver: smtp_hook's context, its result table and the verdict application.
target_sources(ks_policy PRIVATE smtp/context.cpp smtp/result.cpp smtp/driver.cpp smtp/apply.cpp)
target_link_libraries(ks_policy PUBLIC PkgConfig::GMIME PkgConfig::LUA Boost::filesystem)
