# The body of the two Windows toolchain files (toolchain-mingw-i686.cmake and
# toolchain-mingw-x86_64.cmake), which set QUORVEL_MINGW_PREFIX (the
# compilers' prefix), QUORVEL_WINE_NAMES (the Wine loader that runs the
# programs) and CMAKE_SYSTEM_PROCESSOR, then include this file.
#
# Cross build with Debian's mingw-w64 compilers (the -posix thread model, so
# std::thread and std::mutex exist for the test programs and GoogleTest). The
# run-time support libraries (libgcc, libstdc++, winpthread) are linked
# statically: the programs and Quorvel.dll need only the system's own DLLs.
#
# Quorvel.dll itself uses no threads, and must load on Windows XP SP3 (32-bit)
# or Windows XP x64 / Server 2003 SP2 (64-bit): it is linked against the
# run-time support of the -win32 thread model instead (QUORVEL_DLL_RUNTIME_DIR,
# see src/module/windows), which is built on the Win32 API alone. The POSIX
# threads runtime would bring imports that XP's KERNEL32 lacks
# (GetTickCount64).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QUORVEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVEL_MINGW_PREFIX}-windres)

# The folder of the -win32 thread model's libgcc and libstdc++.
if(NOT DEFINED QUORVEL_DLL_RUNTIME_DIR)
  execute_process(COMMAND ${QUORVEL_MINGW_PREFIX}-gcc-win32 -print-libgcc-file-name
    OUTPUT_VARIABLE QUORVEL_WIN32_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE QUORVEL_WIN32_LIBGCC_RESULT)
  if(NOT QUORVEL_WIN32_LIBGCC_RESULT EQUAL 0 OR NOT EXISTS "${QUORVEL_WIN32_LIBGCC}")
    message(FATAL_ERROR "${QUORVEL_MINGW_PREFIX}-gcc-win32 is needed for Quorvel.dll's run-time")
  endif()
  get_filename_component(QUORVEL_DLL_RUNTIME_DIR "${QUORVEL_WIN32_LIBGCC}" DIRECTORY)
  set(QUORVEL_DLL_RUNTIME_DIR "${QUORVEL_DLL_RUNTIME_DIR}" CACHE PATH
    "libgcc and libstdc++ of the win32 thread model, for Quorvel.dll")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static makes the driver take the static archives of libgcc, libstdc++ and
# winpthread; the system DLLs are still reached through their import libraries.
set(QUORVEL_STATIC_RUNTIME "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QUORVEL_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QUORVEL_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QUORVEL_STATIC_RUNTIME}")

# Programs built here run under Wine; tests go through it as the emulator.
find_program(QUORVEL_WINE NAMES ${QUORVEL_WINE_NAMES} PATHS /usr/lib/wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_WINE})
