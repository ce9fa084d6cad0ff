# Checks that the shared library defines exactly the two functions of
# quorvel.h in its dynamic symbol table, and carries its SONAME.
# Run as: cmake -DLIBRARY=<file> -DNM=<nm> -DREADELF=<readelf> -P check_symbols.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "unexpected nm line: '${line}'")
  endif()
endforeach()
list(SORT names)
if(NOT names STREQUAL "QuorvelDecrypt;QuorvelEncrypt")
  message(FATAL_ERROR "defined dynamic symbols are '${names}', expected QuorvelDecrypt;QuorvelEncrypt")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libquorvel\\.so\\.1\\]")
  message(FATAL_ERROR "no SONAME libquorvel.so.1 in ${LIBRARY}")
endif()
message(STATUS "exactly QuorvelEncrypt and QuorvelDecrypt are exported; SONAME libquorvel.so.1")
