# Third-party packages, all from Debian.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS
  filesystem program_options thread regex locale random date_time chrono serialization)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(nlohmann_json REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.3-c++)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(CTEMPLATE REQUIRED IMPORTED_TARGET libctemplate)
find_library(MIMETIC_LIBRARY mimetic REQUIRED)
add_library(ks_mimetic INTERFACE)
target_link_libraries(ks_mimetic INTERFACE ${MIMETIC_LIBRARY})

# kestrad and the benchmarks that stand for it allocate through mimalloc:
# glibc's malloc and free were a fifth of the message road's instructions.
# The sanitizers bring their own allocator.
if(NOT KS_SANITIZE)
  find_package(mimalloc 2 CONFIG REQUIRED)
endif()
function(ks_link_allocator target)
  if(NOT KS_SANITIZE)
    target_link_libraries(${target} PRIVATE mimalloc)
  endif()
endfunction()
