# The Windows cross build: tests/windows_cross built with MinGW-w64 into
# <build>/windows-cross (its own flags: nothing of this build's, sanitizers
# included) and its checks run under wine in a prefix of that directory,
# made once per test run by the fixture "wine_prefix" and stopped after.
# The programs share the prefix one at a time (each run ends the prefix's
# processes); the limits leave room for a loaded two-core machine: under
# taskset -c 0,1 with four busy loops on those cores, at load 30 on eight
# cores, the prefix took 27 s, the adapter's checks 31 s and the layer's
# 39 s. wine-prefix.sh ends a command at its own limit and prints its
# output; CTest's limit only covers the ending after it.
include(ExternalProject)

find_program(ZUVO_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(ZUVO_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
set(ZUVO_WINDOWS_CROSS_DIR ${CMAKE_BINARY_DIR}/windows-cross)
set(ZUVO_WINE_PREFIX_SCRIPT ${CMAKE_SOURCE_DIR}/tests/windows_cross/wine-prefix.sh)
set(ZUVO_WINE_LEAVES_NOTHING_SCRIPT ${CMAKE_SOURCE_DIR}/tests/windows_cross/wine-run-leaves-nothing.sh)

if(NOT ZUVO_MINGW_CXX OR NOT ZUVO_WINE64)
  # Without the tools the cross build's test fails instead of passing unseen.
  add_test(NAME windows_cross_tools
    COMMAND sh -c "echo 'MinGW-w64 (g++-mingw-w64-x86-64-posix) or wine64 missing: run scripts/bootstrap' >&2; exit 1")
  return()
endif()

include(${CMAKE_SOURCE_DIR}/tests/windows_cross/checks.cmake)
set(ZUVO_WINE_CHECK_PROGRAMS ${ZUVO_WINE_CHECKS})
list(TRANSFORM ZUVO_WINE_CHECK_PROGRAMS REPLACE "(.+)" "${ZUVO_WINDOWS_CROSS_DIR}/\\1.exe")

ExternalProject_Add(zuvo_windows_cross
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/tests/windows_cross
  BINARY_DIR ${ZUVO_WINDOWS_CROSS_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j 2
  BUILD_ALWAYS ON
  EXCLUDE_FROM_ALL TRUE
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${ZUVO_WINE_CHECK_PROGRAMS})

add_test(NAME windows_wine_prefix_create COMMAND ${ZUVO_WINE_PREFIX_SCRIPT} create ${ZUVO_WINDOWS_CROSS_DIR}/wine)
add_test(NAME windows_wine_prefix_stop COMMAND ${ZUVO_WINE_PREFIX_SCRIPT} stop ${ZUVO_WINDOWS_CROSS_DIR}/wine)
set(ZUVO_WINE_LIMIT 180)
math(EXPR ZUVO_WINE_TEST_TIMEOUT "${ZUVO_WINE_LIMIT} + 90")
set_tests_properties(windows_wine_prefix_create PROPERTIES FIXTURES_SETUP wine_prefix
  ENVIRONMENT WINE_PREFIX_LIMIT=${ZUVO_WINE_LIMIT} TIMEOUT ${ZUVO_WINE_TEST_TIMEOUT})
set_tests_properties(windows_wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 90)

foreach(name IN LISTS ZUVO_WINE_CHECKS)
  string(REGEX REPLACE "_checks$" "" topic ${name})
  add_test(NAME windows_${topic}_under_wine
    COMMAND ${ZUVO_WINE_PREFIX_SCRIPT} run ${ZUVO_WINDOWS_CROSS_DIR}/wine ${ZUVO_WINDOWS_CROSS_DIR}/${name}.exe)
  set_tests_properties(windows_${topic}_under_wine PROPERTIES FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix
    ENVIRONMENT WINE_PREFIX_LIMIT=${ZUVO_WINE_LIMIT} TIMEOUT ${ZUVO_WINE_TEST_TIMEOUT})
endforeach()

add_test(NAME windows_wine_run_leaves_nothing
  COMMAND ${ZUVO_WINE_LEAVES_NOTHING_SCRIPT} ${ZUVO_WINDOWS_CROSS_DIR}/wine ${ZUVO_WINDOWS_CROSS_DIR}/adapter_checks.exe)
set_tests_properties(windows_wine_run_leaves_nothing PROPERTIES FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix
  ENVIRONMENT WINE_PREFIX_LIMIT=${ZUVO_WINE_LIMIT} TIMEOUT ${ZUVO_WINE_TEST_TIMEOUT})
