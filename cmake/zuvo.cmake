# Helpers shared by the source and test folders.

# zuvo_test(<name> [MARIADB] [TIMEOUT <seconds>] SOURCES ... LIBS ...): one GoogleTest binary registered with CTest.
# MARIADB: its tests need the run's MariaDB test server (CTest fixture "mariadb").
# TIMEOUT: what each of its tests may take where the run's default is too short.
# Every test requires the fixture "host_untouched" (tests/CMakeLists.txt), the
# MariaDB ones through the server's start and stop.
function(zuvo_test name)
  cmake_parse_arguments(T "MARIADB" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zuvo_test_support zuvo_test_run_guards GTest::gtest GTest::gmock
    GTest::gtest_main)
  set(timeout)
  if(T_TIMEOUT)
    set(timeout TIMEOUT ${T_TIMEOUT})
  endif()
  # One variable each: test discovery splits a list-valued ENVIRONMENT, so a
  # second one would never reach the tests.
  if(T_MARIADB)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ZUVO_TEST_MARIADB_STATE=${ZUVO_MARIADB_STATE_FILE}" FIXTURES_REQUIRED mariadb ${timeout})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ZUVO_BINARY=$<TARGET_FILE:zuvo>"
      FIXTURES_REQUIRED host_untouched ${timeout})
  endif()
endfunction()
