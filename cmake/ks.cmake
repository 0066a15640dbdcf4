# ks_library(NAME): the static library ks_NAME of the current folder.
# Its sources are added by the *.cmake fragments of the folder and of its
# sub-folders (one per owner; a sub-folder holds one namespace), each calling
# target_sources(ks_NAME PRIVATE ...) and target_link_libraries(ks_NAME PUBLIC ...).
function(ks_library name)
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/ks_${name}_empty.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// keeps the library non-empty\n")
  endif()
  add_library(ks_${name} STATIC ${stub})
  target_include_directories(ks_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/proto)
  file(GLOB_RECURSE fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT fragments)
  foreach(f ${fragments})
    include(${f})
  endforeach()
endfunction()

# ks_test(NAME name LABEL label SOURCES ... [LIBS ...]): one GoogleTest executable,
# its cases registered with ctest under the label.
function(ks_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/proto)
  target_compile_definitions(${T_NAME} PRIVATE
    KS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KS_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()

# ks_script_test(NAME name LABEL label COMMAND ...): a script-driven test (end to end, python).
function(ks_script_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "COMMAND" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KS_SOURCE_DIR=${CMAKE_SOURCE_DIR};KS_BINARY_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_BINARY_DIR}/python:${CMAKE_SOURCE_DIR};KS_SANITIZE=$<BOOL:${KS_SANITIZE}>")
endfunction()
