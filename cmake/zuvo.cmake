# Helpers shared by the source and test folders.

# zuvo_test(<name> SOURCES ... LIBS ...): one GoogleTest binary registered with CTest.
function(zuvo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zuvo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZUVO_BINARY=$<TARGET_FILE:zuvo>;ZUVO_BUILD_DIR=${CMAKE_BINARY_DIR};ZUVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
