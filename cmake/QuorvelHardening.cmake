# The hardening of the shipped ELF files (libquorvel.so and the quorvel
# command): one INTERFACE target, quorvel_hardening, that the targets whose
# code ends up in them link privately, and quorvel_harden() to apply it.
#
#   full RELRO and BIND_NOW    -Wl,-z,relro,-z,now
#   stack protector            -fstack-protector-strong
#   stack clash protection     -fstack-clash-protection (where the compiler has it)
#   control-flow protection    -fcf-protection (x86, where the compiler has it;
#                              the IBT/SHSTK note where the start files have it)
#   fortified libc calls       -D_FORTIFY_SOURCE=2 (optimised builds; not with a
#                              sanitizer, which replaces those calls itself)
#   the command as PIE         POSITION_INDEPENDENT_CODE on the executable
#
# Windows builds (Quorvel.dll) are left as they are: there the DLL's own
# link options (DYNAMIC_BASE, NX_COMPAT) apply.
#
# QUORVEL_HARDENED_* tell the readelf test (tests/hardening) what to expect.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

add_library(quorvel_hardening INTERFACE)
set(QUORVEL_HARDENED_RELRO OFF)
set(QUORVEL_HARDENED_STACK_PROTECTOR OFF)
set(QUORVEL_HARDENED_CET OFF)
set(QUORVEL_HARDENED_CET_NOTE OFF)
set(QUORVEL_HARDENED_FORTIFY OFF)

if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  check_cxx_compiler_flag(-fstack-protector-strong QUORVEL_HAVE_STACK_PROTECTOR_STRONG)
  check_cxx_compiler_flag(-fstack-clash-protection QUORVEL_HAVE_STACK_CLASH_PROTECTION)
  check_cxx_compiler_flag(-fcf-protection QUORVEL_HAVE_CF_PROTECTION)
  check_linker_flag(CXX "LINKER:-z,relro,-z,now" QUORVEL_HAVE_RELRO_NOW)

  if(QUORVEL_HAVE_STACK_PROTECTOR_STRONG)
    target_compile_options(quorvel_hardening INTERFACE -fstack-protector-strong)
    set(QUORVEL_HARDENED_STACK_PROTECTOR ON)
  endif()
  if(QUORVEL_HAVE_STACK_CLASH_PROTECTION)
    target_compile_options(quorvel_hardening INTERFACE -fstack-clash-protection)
  endif()
  if(QUORVEL_HAVE_CF_PROTECTION AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
    target_compile_options(quorvel_hardening INTERFACE -fcf-protection)
    set(QUORVEL_HARDENED_CET ON)
    # The linker marks the output IBT and SHSTK only when every input is
    # marked, the C library's start files (crti.o) included; where they are
    # not (Debian's glibc), our code is still built for CET but the file
    # carries no note, and the test looks at the code instead.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crti.o
      OUTPUT_VARIABLE QUORVEL_CRTI OUTPUT_STRIP_TRAILING_WHITESPACE)
    find_program(QUORVEL_HARDENING_READELF NAMES ${CMAKE_READELF} readelf)
    set(QUORVEL_HARDENED_CET_NOTE OFF)
    if(QUORVEL_HARDENING_READELF AND EXISTS "${QUORVEL_CRTI}")
      execute_process(COMMAND ${QUORVEL_HARDENING_READELF} -n ${QUORVEL_CRTI}
        OUTPUT_VARIABLE QUORVEL_CRTI_NOTES ERROR_QUIET)
      if(QUORVEL_CRTI_NOTES MATCHES "x86 feature:[^\n]*IBT" AND
         QUORVEL_CRTI_NOTES MATCHES "x86 feature:[^\n]*SHSTK")
        set(QUORVEL_HARDENED_CET_NOTE ON)
      endif()
    endif()
  endif()
  if(QUORVEL_HAVE_RELRO_NOW)
    target_link_options(quorvel_hardening INTERFACE "LINKER:-z,relro,-z,now")
    set(QUORVEL_HARDENED_RELRO ON)
  endif()

  # FORTIFY needs the optimiser; a sanitizer intercepts the same calls.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_compile_options(quorvel_hardening INTERFACE
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
      set(QUORVEL_HARDENED_FORTIFY ON)
    endif()
  endif()
endif()

check_pie_supported(LANGUAGES CXX)

# Applies the hardening to `target` (privately); an executable is built as
# PIE.
function(quorvel_harden)
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE quorvel_hardening)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "STATIC_LIBRARY")
      set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
  endforeach()
endfunction()
