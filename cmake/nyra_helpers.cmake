# Build helpers shared by the folders.

# Warnings for our own code.
add_library(nyra_warnings INTERFACE)
target_compile_options(nyra_warnings INTERFACE -Wall -Wextra)

# An empty translation unit for plug-ins whose sources have not been added yet.
set(NYRA_EMPTY_SOURCE ${CMAKE_BINARY_DIR}/generated/empty.cc)
if(NOT EXISTS ${NYRA_EMPTY_SOURCE})
  file(WRITE ${NYRA_EMPTY_SOURCE} "// Intentionally empty.\n")
endif()

# nyra_add_plugin(<target>): a plug-in shared library in the common output folder.
function(nyra_add_plugin target)
  add_library(${target} SHARED ${NYRA_EMPTY_SOURCE})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${target})
  target_link_libraries(${target} PRIVATE nyra_warnings)
endfunction()

# nyra_add_test(<name> SOURCES ... [LIBS ...]): one GoogleTest executable per source folder.
function(nyra_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE nyraxo-full nyra_test_support GTest::gtest GTest::gmock nyra_warnings ${ARG_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ENVIRONMENT "NYRA_TEST_DATA_DIR=${CMAKE_SOURCE_DIR}/tests/data")
endfunction()
