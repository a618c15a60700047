# The Windows desktop shell (included by the Windows build): the Win32 window, the WebView2
# host layer, the Windows capture engine, the WinHTTP/CNG update platform, the executable's
# resources, and the tests of these under wine.

enable_language(RC)

file(GLOB_RECURSE DESKTOP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/*.cpp)
list(FILTER DESKTOP_SOURCES EXCLUDE REGEX "_posix\\.cpp$")
list(REMOVE_ITEM DESKTOP_SOURCES
  ${CMAKE_SOURCE_DIR}/desktop/window/gtk_window.cpp
  ${CMAKE_SOURCE_DIR}/desktop/capture/x11_capture.cpp
  ${CMAKE_SOURCE_DIR}/desktop/window/window_module_entry.cpp)
add_library(tarvelo_desktop STATIC ${DESKTOP_SOURCES})
target_link_libraries(tarvelo_desktop PUBLIC tarvelo_http tarvelo_base
  winhttp bcrypt d3d11 runtimeobject ole32 shell32 gdi32 user32 advapi32)

# Icon, version resource and manifest, linked into Tarvelo.exe (and the window tests).
string(REPLACE "." "," TARVELO_VERSION_COMMA "${TARVELO_RELEASE_VERSION},0")
configure_file(${CMAKE_SOURCE_DIR}/desktop/window/resources/version.h.in
               ${CMAKE_BINARY_DIR}/generated/tarvelo_version.h @ONLY)
add_library(tarvelo_resources OBJECT ${CMAKE_SOURCE_DIR}/desktop/window/resources/tarvelo.rc)
target_include_directories(tarvelo_resources PRIVATE
  ${CMAKE_BINARY_DIR}/generated ${CMAKE_SOURCE_DIR}/desktop/window/resources)
set_source_files_properties(${CMAKE_SOURCE_DIR}/desktop/window/resources/tarvelo.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/desktop/window/resources/tarvelo.ico;${CMAKE_SOURCE_DIR}/desktop/window/resources/tarvelo.manifest")

# Helpers of the tests: a stand-in installer that records its arguments, and a stand-in for
# the WebView2 runtime's client library.
function(tarvelo_windows_desktop_tests wine_run)
  add_executable(args_recorder ${CMAKE_SOURCE_DIR}/tests/windows/args_recorder.c)
  add_library(fake_webview2_client SHARED ${CMAKE_SOURCE_DIR}/tests/windows/fake_webview2_client.c)
  set_target_properties(fake_webview2_client PROPERTIES PREFIX "")

  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/desktop/win/*.cpp)
  add_executable(test_desktop_win ${_srcs} $<TARGET_OBJECTS:tarvelo_resources>)
  target_include_directories(test_desktop_win PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_desktop_win PRIVATE tarvelo_desktop tarvelo_core gtest gmock gtest_main ws2_32)
  target_compile_definitions(test_desktop_win PRIVATE
    TARVELO_ARGS_RECORDER="Z:$<TARGET_FILE:args_recorder>"
    TARVELO_FAKE_WEBVIEW2="Z:$<TARGET_FILE:fake_webview2_client>")
  add_dependencies(test_desktop_win args_recorder fake_webview2_client)
  if(TARGET wine_tests)
    add_dependencies(wine_tests test_desktop_win)
  endif()
  # The window and capture tests need a display: a private Xvfb for this program.
  # Its own wine prefix: wine binds a prefix's desktop to the display of its first window.
  add_test(NAME wine_test_desktop_win
           COMMAND xvfb-run -a -s "-screen 0 1920x1080x24" ${wine_run} $<TARGET_FILE:test_desktop_win>
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(wine_test_desktop_win PROPERTIES TIMEOUT 900
    ENVIRONMENT "TARVELO_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-desktop-win")

  # The portable desktop logic (window rules, capture bridge and engine, output box, window
  # layer messages), the same tests as on Linux.
  add_executable(test_desktop_logic
    ${CMAKE_SOURCE_DIR}/tests/desktop/window/window_logic_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/desktop/window/window_module_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/desktop/capture/bridge_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/desktop/capture/engine_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/desktop/capture/output_box_test.cpp)
  target_include_directories(test_desktop_logic PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # Sources from several test programs, whose file-local helpers share names.
  set_target_properties(test_desktop_logic PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(test_desktop_logic PRIVATE tarvelo_desktop tarvelo_core gtest gmock gtest_main)
  if(TARGET wine_tests)
    add_dependencies(wine_tests test_desktop_logic)
  endif()
  add_test(NAME wine_test_desktop_logic COMMAND ${CMAKE_SOURCE_DIR}/tools/wine-test.sh $<TARGET_FILE:test_desktop_logic>)
  set_tests_properties(wine_test_desktop_logic PROPERTIES TIMEOUT 900)

  add_test(NAME wine_local_no_runtime
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/local_no_runtime_test.sh ${wine_run}
                   $<TARGET_FILE:tarvelo> ${CMAKE_BINARY_DIR}/local-no-runtime-test)
  set_tests_properties(wine_local_no_runtime PROPERTIES TIMEOUT 600)
endfunction()

# The per-user installer around Tarvelo.exe: cmake --build build-win --target installer
find_program(MAKENSIS makensis)
function(tarvelo_windows_installer)
  if(NOT MAKENSIS)
    return()
  endif()
  set(_out ${CMAKE_BINARY_DIR}/Tarvelo_Instalador_${TARVELO_RELEASE_VERSION}.exe)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${MAKENSIS} -V2 -DEXE=$<TARGET_FILE:tarvelo> -DVERSION=${TARVELO_RELEASE_VERSION}
            -DICON=${CMAKE_SOURCE_DIR}/desktop/window/resources/tarvelo.ico -DOUTFILE=${_out}
            ${CMAKE_SOURCE_DIR}/tools/installer/tarvelo.nsi
    DEPENDS tarvelo ${CMAKE_SOURCE_DIR}/tools/installer/tarvelo.nsi
    COMMENT "Windows installer ${_out}")
  add_custom_target(installer DEPENDS ${_out})
endfunction()
