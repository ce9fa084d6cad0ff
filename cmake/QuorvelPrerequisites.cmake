# Read before project(): a cross build for Windows whose compiler or Wine is
# missing would otherwise stop inside the toolchain file with a message that
# names neither. tools/setup knows what each preset needs; on a Debian
# machine it is asked first and its answer (the missing packages and the
# commands that install them) is what the user sees.
if(CMAKE_TOOLCHAIN_FILE MATCHES "toolchain-mingw-(i686|x86_64)")
  if(CMAKE_MATCH_1 STREQUAL "i686")
    set(quorvel_windows_preset windows-x86)
  else()
    set(quorvel_windows_preset windows-x64)
  endif()
  find_program(QUORVEL_DPKG_QUERY dpkg-query)
  if(QUORVEL_DPKG_QUERY)
    execute_process(
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tools/setup --check ${quorvel_windows_preset}
      RESULT_VARIABLE quorvel_setup_result
      OUTPUT_VARIABLE quorvel_setup_output
      ERROR_VARIABLE quorvel_setup_output)
    if(NOT quorvel_setup_result EQUAL 0)
      message(FATAL_ERROR "The ${quorvel_windows_preset} build cannot start:\n${quorvel_setup_output}")
    endif()
  endif()
endif()
