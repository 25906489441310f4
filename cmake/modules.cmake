# corvel_module(name DIR dir DEPS ...): one static library per source folder;
# every .cpp directly in the folder belongs to it, so adding a file needs no
# CMake change.
function(corvel_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    # Headers only (so far).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# corvel_tests(name DIR dir DEPS ...): one gtest binary per test folder.
function(corvel_tests name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${M_DEPS} GTest::gmock GTest::gtest_main)
  # Each case is its own ctest test, so a skip shows in the summary. The
  # cases of one binary share fixed ports and simulated machines, so they
  # take turns (the lock); different binaries still run side by side.
  # Listing at test time keeps the build from running the binaries.
  gtest_discover_tests(
    ${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "CORVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin" RESOURCE_LOCK ${name})
endfunction()

# corvel_pch(target header): precompile `header` for a module that has sources.
function(corvel_pch target header)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_precompile_headers(${target} PRIVATE ${header})
  endif()
endfunction()
