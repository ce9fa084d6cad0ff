# Coverage instrumentation of the fuzz preset (QUORVEL_LIBFUZZER).
#
# The preset compiles everything with -fsanitize=fuzzer-no-link,address,
# undefined, but for the cipher (quorvel_des): it is left out of coverage
# and of the sanitizers. It is proved by the vector and differential tests,
# which the asan preset runs under AddressSanitizer and
# UndefinedBehaviorSanitizer on every engine and at every batch length; its
# branches and memory accesses do not depend on the data (the constant-time
# check); and its instrumentation took most of the fuzzers' time without
# telling them anything. The code that decides on the input (the format and
# the block counts it hands the cipher, the key text, the names, the command
# line) keeps coverage and both sanitizers.
option(QUORVEL_LIBFUZZER "Build the libFuzzer binaries of the fuzz targets" OFF)

if(QUORVEL_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORVEL_LIBFUZZER needs clang (the fuzz preset sets it)")
  endif()
  # Later on the command line than the preset's flags, so it wins for this
  # target alone (clang 14 drops every -fsanitize-coverage mode with
  # -fno-sanitize=fuzzer-no-link).
  target_compile_options(quorvel_des PRIVATE -fno-sanitize=fuzzer-no-link -fno-sanitize=address,undefined)
  # Chunks of 4 KiB instead of 64 KiB: every boundary the transforms have
  # (chunk against chunk, the decryption's held-back bytes across one) is
  # then reached by inputs a sixteenth as long, which run that much faster.
  # The chunk's size is a parameter of the same code, which the normal
  # suite tests at 64 KiB.
  target_compile_definitions(quorvel_filecrypt PUBLIC QUORVEL_STREAM_CHUNK_BYTES=4096)
endif()
