# Install rules: the main library and the seven plug-ins in one library folder (the main
# library opens the plug-ins by file name, and its run-time path makes the loader look beside
# it), the stand-in SDK libraries the device runtimes need, the public headers, the
# CMake package (find_package(nyraxo) -> nyraxo::nyraxo) and nyraxo.pc.
include(CMakePackageConfigHelpers)

set(NYRA_PLUGINS
  axo-ip-tr-orvik2c axo-ip-tr axo-ip-tr-orvik1
  axo-ip-runtime-orvik1 axo-ip-runtime-intel axo-ip-runtime-xilinx axo-ip-runtime-achronix)
# Built here only when the vendor's SDK is not used; each is then a shared library a runtime
# needs at load time.
set(NYRA_STAND_IN_LIBRARIES)
foreach(target nyra-acxsdk nyra-ft4222 nyra-platform-hugepages nyra-mcdma nyra-orvik-board nyra-xrt)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    list(APPEND NYRA_STAND_IN_LIBRARIES ${target})
  endif()
endforeach()

# The main library's own run-time path is set with its loaders (src/runtime); the plug-ins find
# the stand-in libraries beside themselves.
foreach(target ${NYRA_PLUGINS} ${NYRA_STAND_IN_LIBRARIES})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN")
endforeach()

install(TARGETS nyraxo-full EXPORT nyraxoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS ${NYRA_PLUGINS} ${NYRA_STAND_IN_LIBRARIES}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/nyra DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(NYRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nyraxo)
install(EXPORT nyraxoTargets NAMESPACE nyraxo:: DESTINATION ${NYRA_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nyraxoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/generated/nyraxoConfig.cmake INSTALL_DESTINATION ${NYRA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/nyraxoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/nyraxoConfig.cmake
  ${CMAKE_BINARY_DIR}/generated/nyraxoConfigVersion.cmake DESTINATION ${NYRA_CMAKE_DIR})

# The pkg-config file names its folders relative to its own, so the prefix given to
# `cmake --install --prefix` holds.
set(NYRA_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH NYRA_PC_TO_PREFIX /root/${NYRA_PKGCONFIG_DIR} /root)
string(REGEX REPLACE "/$" "" NYRA_PC_TO_PREFIX "${NYRA_PC_TO_PREFIX}")
# libnop's headers are part of the public ones' interface; a folder the compiler searches anyway
# is not repeated.
set(NYRA_PC_NOP_CFLAGS "")
if(NOT NOP_INCLUDE_DIR IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  set(NYRA_PC_NOP_CFLAGS " -I${NOP_INCLUDE_DIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/nyraxo.pc.in ${CMAKE_BINARY_DIR}/generated/nyraxo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/nyraxo.pc DESTINATION ${NYRA_PKGCONFIG_DIR})
