# Build helpers shared by the folders.

# Plug-ins and device runtimes are linked with every symbol resolved. Under clang's sanitizers the
# runtimes live only in the executables, so a sanitizer build leaves the plug-ins' sanitizer
# symbols for the loader to resolve from the host.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(NYRA_NO_UNDEFINED_LINK "")
else()
  set(NYRA_NO_UNDEFINED_LINK "-Wl,--no-undefined")
endif()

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

# nyra_pin_instruction_layout(<target>): compiles the offset and size asserts of the instruction
# structs into <target>. Every deliverable that compiles the instruction structs (the main library,
# each translator plug-in) calls it once, so a layout change breaks each of their builds.
function(nyra_pin_instruction_layout target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/virtual/instruction_layout.cc)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE nyra_header_deps)
endfunction()

# nyra_add_test(<name> SOURCES ... [LIBS ...] [ENV VAR=value ...] [LABEL <label>]): one GoogleTest
# executable per source folder; ENV adds variables to the tests' environment. Every test of the
# program carries the ctest label <label>, by default the first folder below tests/ that holds the
# calling CMakeLists.txt (`ctest -L interpreter` runs one subsystem's tests); the programs of
# tests/ itself name theirs.
function(nyra_add_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS;ENV" ${ARGN})
  set(label "${ARG_LABEL}")
  if(NOT label)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/.*" "" label "${folder}")
  endif()
  if(NOT label)
    message(FATAL_ERROR "nyra_add_test(${name}): a program of tests/ itself needs a LABEL")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Test sources share most of their headers (gtest, the IR, a simulator), so compiling them in
  # batches parses those once per batch instead of once per file: about half the compile time.
  # A source that cannot share a batch is marked SKIP_UNITY_BUILD_INCLUSION beside its program.
  if(NYRA_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_link_libraries(${name} PRIVATE nyraxo-full nyra_test_support GTest::gmock nyra_warnings ${ARG_LIBS})
  # Fixtures are built with designated initialisers that leave out the members they do not set.
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  if(ARG_ENV)
    # The tests (and their discovery) run through env(1), so the variables are set before the
    # process starts, as the dynamic loader and the library's load-time flags need.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "env;${ARG_ENV}")
  endif()
  # NO_PRETTY_VALUES keeps parameter values (and their pointer bytes) out of the ctest names,
  # so the names stay short and the same from one listing to the next.
  # ctest runs as many test programs at once as there are CPUs, each with a full OpenMP team:
  # idle team threads sleep instead of spinning, or they hold back every other program's teams
  # (a whole-network test took 60 s against 3.5 s so on a busy machine).
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES
    ENVIRONMENT "NYRA_TEST_DATA_DIR=${CMAKE_SOURCE_DIR}/tests/data"
    ENVIRONMENT_MODIFICATION "OMP_WAIT_POLICY=set:passive" LABELS ${label})
endfunction()

# nyra_device_runtime_frame(<target> <impl-dir> [EXPORTS <map>]): compiles the IpApi wrapper,
# CreateIpApi and the I/O block sizing (ip-api/ip_api.cc) into the device runtime library
# <target>, whose IpApi::Impl is declared in <impl-dir>/ip_api_impl.h. The library takes nothing
# from the main library and exports only CreateIpApi, or what the version script <map> lists.
function(nyra_device_runtime_frame target impl_dir)
  cmake_parse_arguments(ARG "" "EXPORTS" "" ${ARGN})
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/ip-api/ip_api.cc)
  target_include_directories(${target} PRIVATE ${impl_dir} ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE nyra_header_deps nyra_warnings)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  set(exports ${PROJECT_SOURCE_DIR}/ip-api/runtime_exports.map)
  if(ARG_EXPORTS)
    set(exports ${ARG_EXPORTS})
  endif()
  target_link_options(${target} PRIVATE ${NYRA_NO_UNDEFINED_LINK} -Wl,--version-script=${exports})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})
endfunction()
