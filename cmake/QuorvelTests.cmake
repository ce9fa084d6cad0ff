# How a test is registered, in every build: natively, under valgrind (the
# emulator of the valgrind preset) and under Wine (the Windows presets).
#
# quorvel_add_test_program(NAME
#     SOURCES source...
#     [LIBS library...]
#     [PROPERTIES property value...]
#     [ONE_PROCESS_PER_CASE]
#     [SHARED_CASES test_suffix gtest_filter])
#
# builds the GoogleTest program NAME from the sources, linked with the
# libraries, GoogleTest's main and the project's warnings, and registers its
# cases with ctest (listed when ctest runs, so a build is needed first); the
# properties are set on each case.
#
# Under valgrind memcheck takes most of a second to start a process, and a
# process for each case spent more of the preset's time starting than
# testing. So there a program is ONE test, NAME, all its cases in one run but
# for the Monte Carlo vectors, which the preset leaves out by name from the
# rest. A program whose cases send signals, or read process-wide state (the
# umask, signal dispositions) once as the command does, says
# ONE_PROCESS_PER_CASE and keeps a test for each case. Of such a program the
# cases that do share a process safely can be named with SHARED_CASES: under
# valgrind they become the one test NAME.test_suffix (the gtest filter picks
# them), the other cases a test each; elsewhere every case is a test.
#
# Under Wine every test needs the Wine prefix (the fixture wine_prefix of
# tests/windows), and listing a program's cases starts Wine: the listing is
# given time for a wineserver that is still starting.
#
# quorvel_add_test(NAME name COMMAND command...) is add_test with the same
# Wine policy, for a test that is not a GoogleTest program's cases and is
# registered in the Windows builds too (one registered only in POSIX builds
# may use add_test itself).

set(QUORVEL_TESTS_UNDER_VALGRIND OFF)
if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "valgrind")
  set(QUORVEL_TESTS_UNDER_VALGRIND ON)
endif()

function(quorvel_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "")
  add_test(${ARGV})
  if(WIN32)
    set_tests_properties(${arg_NAME} PROPERTIES FIXTURES_REQUIRED wine_prefix)
  endif()
endfunction()

function(quorvel_add_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ONE_PROCESS_PER_CASE" ""
    "SOURCES;LIBS;PROPERTIES;SHARED_CASES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "quorvel_add_test_program(${name}): no SOURCES")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quorvel_add_test_program(${name}): unknown ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_SHARED_CASES AND NOT arg_ONE_PROCESS_PER_CASE)
    message(FATAL_ERROR "quorvel_add_test_program(${name}): SHARED_CASES is for ONE_PROCESS_PER_CASE")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest_main quorvel_warnings)

  set(properties ${arg_PROPERTIES})
  set(discovery DISCOVERY_MODE PRE_TEST)
  if(WIN32)
    list(APPEND properties FIXTURES_REQUIRED wine_prefix)
    list(APPEND discovery DISCOVERY_TIMEOUT 120)
  endif()
  if(properties)
    set(properties PROPERTIES ${properties})
  endif()

  if(NOT QUORVEL_TESTS_UNDER_VALGRIND)
    gtest_discover_tests(${name} ${discovery} ${properties})
  elseif(arg_SHARED_CASES)
    list(LENGTH arg_SHARED_CASES count)
    if(NOT count EQUAL 2)
      message(FATAL_ERROR "quorvel_add_test_program(${name}): SHARED_CASES test_suffix gtest_filter")
    endif()
    list(GET arg_SHARED_CASES 0 suffix)
    list(GET arg_SHARED_CASES 1 filter)
    add_test(NAME ${name}.${suffix} COMMAND ${name} --gtest_filter=${filter})
    if(arg_PROPERTIES)
      set_tests_properties(${name}.${suffix} PROPERTIES ${arg_PROPERTIES})
    endif()
    gtest_discover_tests(${name} ${discovery} TEST_FILTER -${filter} ${properties})
  elseif(arg_ONE_PROCESS_PER_CASE)
    gtest_discover_tests(${name} ${discovery} ${properties})
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=-*MonteCarlo*)
    if(arg_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
    endif()
  endif()
endfunction()
