# Installs the build into a fresh prefix and checks it as a host outside the tree finds it: every
# installed library searches only its own folder besides the system's (RUNPATH $ORIGIN), the
# README's pkg-config line builds examples/host.cc into a program that runs without any library
# path set, and the CMake package accepts the library's major version only.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()

set(failures "")
file(GLOB_RECURSE libraries ${prefix}/*.so*)
if(NOT libraries)
  message(FATAL_ERROR "no shared library under ${prefix}")
endif()
foreach(library IN LISTS libraries)
  if(IS_SYMLINK ${library})
    continue()
  endif()
  execute_process(COMMAND readelf -d ${library} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(APPEND failures "readelf cannot read ${library}\n")
    continue()
  endif()
  string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" paths "${dynamic}")
  foreach(entry IN LISTS paths)
    string(REGEX REPLACE ".*\\[([^]]*)\\].*" "\\1" path "${entry}")
    if(NOT path STREQUAL "$ORIGIN")
      file(RELATIVE_PATH name ${prefix} ${library})
      string(APPEND failures "${name} searches ${path}\n")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE pc_files ${prefix}/*/nyraxo.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
# The README's line: c++ -std=c++20 host.cc $(pkg-config --cflags --libs nyraxo)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir}
  pkg-config --cflags --libs nyraxo OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${failures}pkg-config does not find nyraxo in ${pc_dir}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
# A sanitized build's library needs its runtime in the host as well: the build's own link flags
# (empty in a plain build).
separate_arguments(host_link_flags UNIX_COMMAND "${HOST_LINK_FLAGS}")
execute_process(COMMAND ${CXX} -std=c++20 ${HOST_SOURCE} ${flags} ${host_link_flags}
  -o ${WORK_DIR}/host
  ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${failures}the README's pkg-config line does not build the host:\n${errors}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH GLOG_logtostderr=1
  GLOG_minloglevel=2 ${WORK_DIR}/host
  WORKING_DIRECTORY ${WORK_DIR} OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT output MATCHES "^nyra-axo v[0-9.]+\\+git=[0-9a-f]+: y\\[0,1,1,0\\] = 2\\.70\n$")
  string(APPEND failures "the host built by pkg-config ran with status ${status}: ${output}${errors}\n")
endif()

# find_package(nyraxo <major>): the library's own major version is found, the next one is not.
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
math(EXPR next "${major} + 1")
foreach(wanted ${major} ${next})
  set(project ${WORK_DIR}/package_${wanted})
  file(WRITE ${project}/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\nproject(p LANGUAGES NONE)\n"
    "find_package(nyraxo ${wanted} REQUIRED)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${project} -B ${project}/build
    -DCMAKE_PREFIX_PATH=${prefix} OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE status)
  if(wanted EQUAL major AND NOT status EQUAL 0)
    string(APPEND failures "find_package(nyraxo ${wanted}) fails\n")
  elseif(wanted EQUAL next AND status EQUAL 0)
    string(APPEND failures "find_package(nyraxo ${wanted}) accepts version ${VERSION}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
