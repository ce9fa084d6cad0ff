# Cross build for 32-bit Windows with Debian's mingw-w64 i686 compilers, the
# programs run under Wine (see QuorvelMingwToolchain.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QUORVEL_MINGW_PREFIX i686-w64-mingw32)
set(QUORVEL_WINE_NAMES wine)

# Hosts built by other compilers call with the stack aligned to 4 bytes only:
# realign wherever the code needs more.
set(CMAKE_C_FLAGS_INIT "-mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-mstackrealign")

include(${CMAKE_CURRENT_LIST_DIR}/QuorvelMingwToolchain.cmake)
