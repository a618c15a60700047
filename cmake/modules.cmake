# Modules: each folder of base/ and server/ is one library, tarvelo_<name>, that names the
# modules it uses. Two checks hold the names to the code:
#  - the declared graph has no cycle (at configure time, tarvelo_check_module_graph);
#  - every #include "folder/file" of a module's sources and headers names a folder of the
#    module itself or of a module it declares (at build time, before the module compiles,
#    and again whenever one of its files changes).
# CMake itself links static libraries that use each other in a circle; these checks are
# what makes a new cycle fail the build.

set(TARVELO_INCLUDE_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)

# Records that `name` owns the include folders `folders` (relative to the source root).
function(_tarvelo_own name)
  foreach(folder ${ARGN})
    get_property(owner GLOBAL PROPERTY TARVELO_FOLDER_OWNER_${folder})
    if(owner AND NOT owner STREQUAL name)
      message(FATAL_ERROR "folder ${folder} belongs to module ${owner} and ${name}")
    endif()
    set_property(GLOBAL PROPERTY TARVELO_FOLDER_OWNER_${folder} ${name})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TARVELO_MODULE_FOLDERS_${name} ${ARGN})
endfunction()

# tarvelo_module_check(NAME name TARGET target FILES files... USES modules...)
# Declares the modules `name` uses and checks the includes of `files` against them
# before `target` builds.
function(tarvelo_module_check)
  cmake_parse_arguments(PARSE_ARGV 0 C "" "NAME;TARGET" "FILES;USES")
  set_property(GLOBAL APPEND PROPERTY TARVELO_MODULES ${C_NAME})
  set_property(GLOBAL PROPERTY TARVELO_MODULE_USES_${C_NAME} ${C_USES})
  set(rules ${CMAKE_BINARY_DIR}/modules/${C_NAME}.cmake)
  set(stamp ${CMAKE_BINARY_DIR}/modules/${C_NAME}.checked)
  # The allowed folders are resolved when the whole graph is known (tarvelo_check_module_graph).
  set_property(GLOBAL PROPERTY TARVELO_MODULE_RULES_${C_NAME} ${rules})
  set_property(GLOBAL PROPERTY TARVELO_MODULE_FILES_${C_NAME} ${C_FILES})
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DRULES=${rules} -DSTAMP=${stamp} -P ${TARVELO_INCLUDE_CHECK}
    DEPENDS ${C_FILES} ${rules} ${TARVELO_INCLUDE_CHECK}
    COMMENT "Checking the includes of module ${C_NAME}"
    VERBATIM)
  add_custom_target(tarvelo_${C_NAME}_includes DEPENDS ${stamp})
  add_dependencies(${C_TARGET} tarvelo_${C_NAME}_includes)
endfunction()

# tarvelo_module(name [FOLDER folder] USES modules... [LIBS libraries...])
# The library tarvelo_<name> from the sources of `folder` (default server/<name>), with
# this platform's pieces; header-only folders give an interface library.
function(tarvelo_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "FOLDER" "USES;LIBS")
  if(NOT M_FOLDER)
    set(M_FOLDER server/${name})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${M_FOLDER}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${M_FOLDER}/*.h ${CMAKE_SOURCE_DIR}/${M_FOLDER}/*.inc)
  list(FILTER sources EXCLUDE REGEX "${PLATFORM_SKIP}")
  set(deps "")
  foreach(use ${M_USES})
    list(APPEND deps tarvelo_${use})
  endforeach()
  if(sources)
    add_library(tarvelo_${name} STATIC ${sources})
    target_link_libraries(tarvelo_${name} PUBLIC ${deps} ${M_LIBS})
  else()
    add_library(tarvelo_${name} INTERFACE)
    target_link_libraries(tarvelo_${name} INTERFACE ${deps} ${M_LIBS})
  endif()
  _tarvelo_own(${name} ${M_FOLDER})
  tarvelo_module_check(NAME ${name} TARGET tarvelo_${name} FILES ${sources} ${headers} USES ${M_USES})
endfunction()

# Fails the configuration when the declared graph has a cycle, and writes each module's
# allowed include folders for the build-time check.
function(tarvelo_check_module_graph)
  get_property(modules GLOBAL PROPERTY TARVELO_MODULES)
  # Depth-first search; a module met again while still on the path closes a cycle.
  set(done "")
  foreach(start ${modules})
    if(start IN_LIST done)
      continue()
    endif()
    set(path ${start})
    set(next_${start} 0)
    while(path)
      list(GET path -1 top)
      get_property(uses GLOBAL PROPERTY TARVELO_MODULE_USES_${top})
      list(LENGTH uses count)
      if(next_${top} LESS count)
        list(GET uses ${next_${top}} use)
        math(EXPR next_${top} "${next_${top}} + 1")
        if(NOT use IN_LIST modules)
          message(FATAL_ERROR "module ${top} uses ${use}, which is no module")
        endif()
        if(use IN_LIST path)
          list(FIND path ${use} at)
          list(SUBLIST path ${at} -1 cycle)
          list(APPEND cycle ${use})
          list(JOIN cycle " -> " text)
          message(FATAL_ERROR "module cycle: ${text}")
        endif()
        if(NOT use IN_LIST done)
          set(next_${use} 0)
          list(APPEND path ${use})
        endif()
      else()
        list(APPEND done ${top})
        list(POP_BACK path)
      endif()
    endwhile()
  endforeach()

  set(graph "")
  foreach(name ${modules})
    get_property(uses GLOBAL PROPERTY TARVELO_MODULE_USES_${name})
    get_property(own GLOBAL PROPERTY TARVELO_MODULE_FOLDERS_${name})
    set(allowed ${own})
    foreach(use ${uses})
      get_property(folders GLOBAL PROPERTY TARVELO_MODULE_FOLDERS_${use})
      list(APPEND allowed ${folders})
    endforeach()
    get_property(files GLOBAL PROPERTY TARVELO_MODULE_FILES_${name})
    get_property(rules GLOBAL PROPERTY TARVELO_MODULE_RULES_${name})
    if(NOT rules)
      continue()
    endif()
    file(CONFIGURE OUTPUT ${rules} CONTENT
"set(MODULE \"${name}\")
set(SOURCE_ROOT \"${CMAKE_SOURCE_DIR}\")
set(ALLOWED \"${allowed}\")
set(FILES \"${files}\")
")
    list(JOIN uses " " text)
    string(APPEND graph "${name}: ${text}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/modules/graph.txt CONTENT "${graph}")
endfunction()

# A library built elsewhere (vendored code) that modules may use: its folders and no check.
function(tarvelo_outside_module name)
  set_property(GLOBAL APPEND PROPERTY TARVELO_MODULES ${name})
  _tarvelo_own(${name} ${ARGN})
endfunction()
