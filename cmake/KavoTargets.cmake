# One static library per source folder; its unit tests (*_test.cpp beside the
# code) build into one test executable per folder, labelled by that folder.

set(KAVO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# g++ 12 at -O3 reports impossible sizes inside libstdc++'s string concatenation
# (stringop-overflow, array-bounds, restrict on `"literal" + std::string`), a
# known false positive of that release. They stay visible as warnings; they do
# not stop the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KAVO_WARNINGS -Wno-error=stringop-overflow -Wno-error=array-bounds -Wno-error=restrict)
endif()

# The tests' own code (test files, test helpers) is compiled with light
# optimisation and line tables only: the code under test keeps the build's
# flags, and the tests' objects, more than half of a cold build's compile
# time at -O3 -g, take half as long (a cold build on two cores: 36 minutes
# before, 25 after).
set(KAVO_TEST_CODE_FLAGS)
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
  set(KAVO_TEST_CODE_FLAGS -O1 -g1)
endif()

function(kavo_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_fuzz\\.cpp$")
  # A *_module.cpp is a module of its own, loaded on first use.
  list(FILTER srcs EXCLUDE REGEX "_module\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# kavo_library(<name> LINKS <libs...>)
function(kavo_library name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  kavo_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT srcs)
    # A layer that holds only headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${KAVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  target_precompile_headers(${name} PRIVATE <nlohmann/json.hpp> <string> <vector> <map> <memory>)
endfunction()

# kavo_unit_tests(<label> LINKS <libs...>)
function(kavo_unit_tests label)
  if(NOT KAVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER tests EXCLUDE REGEX "_session_test\\.cpp$")
  if(NOT tests)
    return()
  endif()
  set(exe kavo_${label}_tests)
  add_executable(${exe} ${tests})
  target_compile_options(${exe} PRIVATE ${KAVO_WARNINGS} ${KAVO_TEST_CODE_FLAGS})
  target_link_libraries(${exe} PRIVATE ${ARG_LINKS} kavo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${exe} PRIVATE <nlohmann/json.hpp> <gtest/gtest.h> <string> <vector>)
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${label}
    ENVIRONMENT "KAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};KAVO_BUILD_DIR=${PROJECT_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# kavo_session_tests(<label> LINKS <libs...>)
# The *_session_test.cpp files of a folder: tests that share one expensive
# server (a slapd) started once per process. They build into one executable
# that CTest runs as a single entry (gtest_discover_tests would start one
# process, and so one server, per test).
function(kavo_session_tests label)
  if(NOT KAVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_session_test.cpp)
  if(NOT tests)
    return()
  endif()
  set(exe kavo_${label}_session_tests)
  add_executable(${exe} ${tests})
  target_compile_options(${exe} PRIVATE ${KAVO_WARNINGS} ${KAVO_TEST_CODE_FLAGS})
  target_link_libraries(${exe} PRIVATE ${ARG_LINKS} kavo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${label}.session COMMAND ${exe} --gtest_brief=1)
  set_tests_properties(${label}.session PROPERTIES
    LABELS ${label}
    TIMEOUT 600
    ENVIRONMENT "KAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};KAVO_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
