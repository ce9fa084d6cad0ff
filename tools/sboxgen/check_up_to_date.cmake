# Runs the generator and fails when its output differs from the committed
# header.
execute_process(COMMAND ${GENERATOR} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "sboxgen failed: ${result}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${COMMITTED}
  RESULT_VARIABLE different)
if(different)
  message(FATAL_ERROR "${COMMITTED} is not the generator's output (${OUTPUT}); "
    "regenerate it with: sboxgen > src/des/des_sbox_circuits.h")
endif()
message(STATUS "des_sbox_circuits.h is the generator's output")
