# The suites of the Windows build, run under Wine: every unit suite that needs no POSIX peer or
# terminal, and the Windows backend's own tests. GoogleTest is built here from its sources with
# the cross compiler (Debian's googletest package ships them, not a Windows library).
set(VARNEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to cross-build")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${VARNEL_GOOGLETEST_SOURCE} googletest EXCLUDE_FROM_ALL SYSTEM)

file(GLOB_RECURSE windows_unit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/*_test.cpp)
# Left out: the companion programs' tests, the POSIX and terminal backends' own tests, and the
# suites that talk to a POSIX loopback peer or read the terminal's key decoder.
list(FILTER windows_unit_sources EXCLUDE REGEX "/unit/(agent|platform/posix|platform/terminal)/")
list(FILTER windows_unit_sources EXCLUDE REGEX
     "/unit/(session/terminal_keys|protocol/endpoint|protocol/message_queue|platform/own_checks)_test\\.cpp$")

add_executable(varnel_windows_unit_tests ${windows_unit_sources})
target_include_directories(varnel_windows_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(varnel_windows_unit_tests PRIVATE varnel_shell GTest::gtest GTest::gmock
                      GTest::gtest_main)
