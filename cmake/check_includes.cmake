# Build-time check of one module (cmake -DRULES=<module>.cmake -DSTAMP=<file> -P this):
# every #include "a/b/file" of its files must lie in one of its allowed folders. Includes
# of our own tree are those whose first folder is base, server, desktop, tests or
# third_party; system and Boost headers come in angle brackets.
cmake_minimum_required(VERSION 3.25)
include(${RULES})
set(bad "")
foreach(file ${FILES})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    if(NOT line MATCHES "\"((base|server|desktop|tests|third_party)/[^\"]*)\"")
      continue()
    endif()
    set(included ${CMAKE_MATCH_1})
    get_filename_component(folder ${included} DIRECTORY)
    if(NOT folder IN_LIST ALLOWED)
      file(RELATIVE_PATH rel ${SOURCE_ROOT} ${file})
      string(APPEND bad "  ${rel}: \"${included}\"\n")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN ALLOWED ", " allowed)
  message(FATAL_ERROR "module ${MODULE} includes what it does not declare (it may include ${allowed}):\n${bad}"
                      "Name the module in its USES (CMakeLists.txt), or move the code to where it belongs.")
endif()
file(TOUCH ${STAMP})
