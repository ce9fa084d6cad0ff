# Coverage instrumentation of the fuzz preset (QUORVEL_LIBFUZZER).
#
# The preset compiles everything with -fsanitize=fuzzer-no-link,address,
# undefined. The cipher (quorvel_des) keeps AddressSanitizer and
# UndefinedBehaviorSanitizer but is left out of coverage: it is proved by
# the vector and differential tests, its branches do not depend on the data,
# and its edge counters and comparison callbacks took most of the fuzzers'
# time without telling them anything. Coverage goes to the code that decides
# on the input: the format, the key text, the names and the command line.
option(QUORVEL_LIBFUZZER "Build the libFuzzer binaries of the fuzz targets" OFF)

if(QUORVEL_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORVEL_LIBFUZZER needs clang (the fuzz preset sets it)")
  endif()
  # Later on the command line than the preset's flags, so it wins for this
  # target alone (clang 14 drops every -fsanitize-coverage mode with it).
  target_compile_options(quorvel_des PRIVATE -fno-sanitize=fuzzer-no-link)
endif()
