# Third-party dependencies, all from the distribution's packages.
find_package(yaml-cpp REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS graph regex)
find_package(glog REQUIRED)
find_package(dnnl REQUIRED)
find_package(OpenMP REQUIRED)
find_package(Threads REQUIRED)

# Header-only libraries: libnop and sparsehash install plain headers.
find_path(NOP_INCLUDE_DIR nop/serializer.h REQUIRED)
find_path(SPARSEHASH_INCLUDE_DIR sparsehash/dense_hash_map REQUIRED)
add_library(nyra_header_deps INTERFACE)
target_include_directories(nyra_header_deps SYSTEM INTERFACE ${NOP_INCLUDE_DIR} ${SPARSEHASH_INCLUDE_DIR})

if(NYRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(NYRA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
