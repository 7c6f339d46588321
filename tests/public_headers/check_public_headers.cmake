# Compiles one translation unit per header under INCLUDE_DIR/nyra/ that includes that header
# alone, with INCLUDE_DIR and libnop's folder as the only added paths. Fails when one does not
# compile, or when a header it reaches lies in the tree outside INCLUDE_DIR or belongs to
# yaml-cpp, Boost, oneDNN or glog. Prints how many public headers each one brings.
file(GLOB_RECURSE headers RELATIVE ${INCLUDE_DIR} ${INCLUDE_DIR}/nyra/*.h)
list(SORT headers)
if(NOT headers)
  message(FATAL_ERROR "no public headers under ${INCLUDE_DIR}/nyra")
endif()
get_filename_component(tree ${INCLUDE_DIR} DIRECTORY)
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures "")
foreach(header IN LISTS headers)
  string(MAKE_C_IDENTIFIER ${header} stem)
  set(source ${WORK_DIR}/${stem}.cc)
  file(WRITE ${source} "#include \"${header}\"\n")
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -H -Wall -Wextra -Werror -I${INCLUDE_DIR}
      -idirafter ${NOP_INCLUDE_DIR} ${source}
    ERROR_VARIABLE trace RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(APPEND failures "${header} does not compile on its own:\n${trace}\n")
    continue()
  endif()
  # -H lists every header reached, one per line, behind dots that give the depth.
  string(REGEX MATCHALL "(^|\n)\\.+ [^\n]+" reached "${trace}")
  set(own 0)
  foreach(entry IN LISTS reached)
    string(REGEX REPLACE "^\n?\\.+ " "" path "${entry}")
    file(REAL_PATH ${path} path)
    if(path MATCHES "/(yaml-cpp|boost|oneapi|dnnl|glog)/|/dnnl[^/]*\\.h")
      string(APPEND failures "${header} reaches ${path}\n")
    elseif(path MATCHES "^${tree}/" AND NOT path MATCHES "^${INCLUDE_DIR}/")
      string(APPEND failures "${header} reaches the internal header ${path}\n")
    elseif(path MATCHES "^${INCLUDE_DIR}/")
      math(EXPR own "${own} + 1")
    endif()
  endforeach()
  message(STATUS "${header}: ${own} public headers")
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
