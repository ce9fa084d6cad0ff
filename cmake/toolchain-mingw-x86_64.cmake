# Cross build for 64-bit Windows with Debian's mingw-w64 x86_64 compilers, the
# programs run under 64-bit Wine, wine64 (see QuorvelMingwToolchain.cmake).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(QUORVEL_MINGW_PREFIX x86_64-w64-mingw32)
set(QUORVEL_WINE_NAMES wine64)

include(${CMAKE_CURRENT_LIST_DIR}/QuorvelMingwToolchain.cmake)
