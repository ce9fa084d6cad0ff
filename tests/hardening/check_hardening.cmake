# Checks one shipped ELF file for the hardening of cmake/QuorvelHardening.cmake,
# from what readelf shows of it:
#
#   cmake -DFILE=<elf> -DREADELF=<readelf> -DPIE=ON|OFF -DRELRO=ON|OFF
#         -DSTACK_PROTECTOR=ON|OFF -DFORTIFY=ON|OFF -DCET=ON|OFF -DCET_NOTE=ON|OFF
#         -DOBJDUMP=<objdump> -DENTRY=<function> -P check_hardening.cmake
#
#   RELRO            a GNU_RELRO segment, and BIND_NOW (FLAGS BIND_NOW or FLAGS_1 NOW)
#   STACK_PROTECTOR  a reference to __stack_chk_fail
#   FORTIFY          a reference to at least one fortified libc function (__*_chk)
#   CET              code built for CET: ENTRY, a function reached through a
#                    pointer (an export, main), starts with endbr64; and with
#                    CET_NOTE (the toolchain's start files are marked too) a
#                    .note.gnu.property with x86 features IBT and SHSTK
#   PIE              type DYN and FLAGS_1 PIE (for an executable)
cmake_minimum_required(VERSION 3.21)
if(NOT FILE OR NOT READELF)
  message(FATAL_ERROR "usage: cmake -DFILE=<elf> -DREADELF=<readelf> ... -P check_hardening.cmake")
endif()

function(read_elf option out)
  execute_process(COMMAND ${READELF} -W ${option} ${FILE}
    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} ${option} ${FILE} failed: ${errors}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_elf(-h header)
read_elf(-l segments)
read_elf(-d dynamic)
read_elf(--dyn-syms symbols)
read_elf(-n notes)

set(problems "")
if(RELRO)
  if(NOT segments MATCHES "GNU_RELRO")
    string(APPEND problems "  no GNU_RELRO segment\n")
  endif()
  if(NOT dynamic MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND
     NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]*Flags:[^\n]* NOW")
    string(APPEND problems "  no BIND_NOW: relocations are resolved lazily (partial RELRO)\n")
  endif()
endif()
if(STACK_PROTECTOR AND NOT symbols MATCHES "__stack_chk_fail")
  string(APPEND problems "  no reference to __stack_chk_fail: not built with a stack protector\n")
endif()
if(FORTIFY AND NOT symbols MATCHES "__[a-z0-9_]+_chk[@ \n]")
  string(APPEND problems "  no fortified libc call (__*_chk): not built with _FORTIFY_SOURCE\n")
endif()
if(CET)
  execute_process(COMMAND ${OBJDUMP} -d --disassemble=${ENTRY} ${FILE}
    OUTPUT_VARIABLE code RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT code MATCHES "<${ENTRY}>:\n[^\n]*endbr(64|32)")
    string(APPEND problems "  ${ENTRY} does not start with endbr: not built with -fcf-protection\n")
  endif()
endif()
if(CET_NOTE)
  foreach(feature IBT SHSTK)
    if(NOT notes MATCHES "x86 feature:[^\n]*${feature}")
      string(APPEND problems "  no x86 feature ${feature} in .note.gnu.property\n")
    endif()
  endforeach()
endif()
if(PIE)
  if(NOT header MATCHES "Type:[ ]+DYN")
    string(APPEND problems "  not a position-independent executable (type is not DYN)\n")
  endif()
  if(NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]*PIE")
    string(APPEND problems "  FLAGS_1 lacks PIE\n")
  endif()
endif()

if(problems)
  message(FATAL_ERROR "${FILE}:\n${problems}")
endif()
message(STATUS "${FILE}: RELRO=${RELRO} STACK_PROTECTOR=${STACK_PROTECTOR} "
  "FORTIFY=${FORTIFY} CET=${CET} CET_NOTE=${CET_NOTE} PIE=${PIE}: all present")
