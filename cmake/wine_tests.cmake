# Tests of the Windows build, run under wine: one ctest entry per test program of
# tests/base, tests/server and the desktop logic that needs no window, plus a black-box run
# of Tarvelo.exe compared with the Linux build (TARVELO_LINUX_BINARY).

set(TARVELO_LINUX_BINARY "${CMAKE_SOURCE_DIR}/build/tarvelo" CACHE FILEPATH
    "the Linux build's executable, for the byte-for-byte comparisons")
# Test folders (under tests/) built for Windows: every program of tests/base and tests/server.
# The portable desktop logic tests are added with the Windows desktop shell
# (cmake/windows_desktop.cmake); tests/reference compares with Linux libraries and stays Linux-only.
set(TARVELO_WINE_TEST_DIRS base server)

# GoogleTest from Debian's source package, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

set(_wine_run ${CMAKE_SOURCE_DIR}/tools/wine-test.sh)

# Test cases that check Linux-only behaviour, left out under wine (with the reason):
#  - CloudHostGetsRevokeTimestamp: reaches a host through $http_proxy, which libcurl reads;
#    WinHTTP uses the system's proxy setting instead.
set(_wine_skip_test_server_media "RoomServiceTest.CloudHostGetsRevokeTimestamp")
#  - XdgThenHome, MigratesThePreviousInstallationsRoomsFile, StdioWithoutNoOpenUsesTheDefaultDataFolder:
#    move the configuration folder through $XDG_CONFIG_HOME / $HOME; Windows takes the roaming
#    application-data folder from the system.
#  - AcceptedRemoteUrlReachesTheWindow: proves the URL check by the window failing for want of
#    a display; Windows has no display to lack (its window is tested by test_desktop_win).
#  - HeadlessModesLoadNoGuiLibrary: reads the Linux loader's log (LD_DEBUG).
set(_wine_skip_test_server_startup "UserConfigFolder.XdgThenHome:Binary.MigratesThePreviousInstallationsRoomsFile:\
Binary.StdioWithoutNoOpenUsesTheDefaultDataFolder:Binary.AcceptedRemoteUrlReachesTheWindow:\
Binary.HeadlessModesLoadNoGuiLibrary")
# Test sources that make their fixtures with Linux libraries (progressive JPEGs through
# TurboJPEG; WIC writes only baseline JPEGs).
set(_wine_exclude_sources ${CMAKE_SOURCE_DIR}/tests/server/profiles/scans_test.cpp)

# The shared test helpers with their Windows sources.
file(GLOB _support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
list(FILTER _support_sources EXCLUDE REGEX "${PLATFORM_SKIP}")
add_library(tarvelo_test_support STATIC ${_support_sources})
target_include_directories(tarvelo_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tarvelo_test_support PUBLIC tarvelo_core gtest windowscodecs ole32)

# Paths handed to the programs are Windows paths on wine's Z: drive (the whole Unix tree).
set(_binary_path "Z:$<TARGET_FILE:tarvelo>")
set(_source_path "Z:${CMAKE_SOURCE_DIR}")
set(_test_root ${CMAKE_SOURCE_DIR}/tests)

set(_dirs "")
foreach(_top ${TARVELO_WINE_TEST_DIRS})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${_test_root}/${_top}/*_test.cpp)
  foreach(_src ${_srcs})
    get_filename_component(_dir ${_src} DIRECTORY)
    list(APPEND _dirs ${_dir})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _dirs)
list(SORT _dirs)

add_custom_target(wine_tests)
foreach(_dir ${_dirs})
  file(RELATIVE_PATH _rel ${_test_root} ${_dir})
  string(REPLACE "/" "_" _name "test_${_rel}")
  file(GLOB _srcs CONFIGURE_DEPENDS ${_dir}/*.cpp)
  list(REMOVE_ITEM _srcs ${_wine_exclude_sources})
  add_executable(${_name} ${_srcs})
  target_include_directories(${_name} PRIVATE ${_test_root})
  target_link_libraries(${_name} PRIVATE tarvelo_test_support tarvelo_core gtest gmock gtest_main)
  if(_rel MATCHES "^desktop")
    target_link_libraries(${_name} PRIVATE tarvelo_desktop)
  endif()
  if(TARGET tarvelo_web AND _rel MATCHES "^server")
    target_link_libraries(${_name} PRIVATE tarvelo_web)
  endif()
  target_compile_definitions(${_name} PRIVATE
    TARVELO_BINARY="${_binary_path}"
    TARVELO_SOURCE_DIR="${_source_path}")
  add_dependencies(${_name} tarvelo)
  add_dependencies(wine_tests ${_name})
  if(DEFINED _wine_skip_${_name})
    add_test(NAME wine_${_name} COMMAND ${_wine_run} $<TARGET_FILE:${_name}> --gtest_filter=-${_wine_skip_${_name}})
  else()
    add_test(NAME wine_${_name} COMMAND ${_wine_run} $<TARGET_FILE:${_name}>)
  endif()
  set_tests_properties(wine_${_name} PROPERTIES TIMEOUT 900)
endforeach()

find_program(PYTHON3 python3 REQUIRED)
add_test(NAME wine_smoke
         COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tools/wine_smoke.py $<TARGET_FILE:tarvelo> ${TARVELO_LINUX_BINARY})
set_tests_properties(wine_smoke PROPERTIES TIMEOUT 900)
