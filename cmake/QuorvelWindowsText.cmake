# Run by cpack once the files of a Windows zip are in place, before it packs
# them (CPACK_PRE_BUILD_SCRIPTS): every text file gets the line ends of
# Windows, CR LF, whatever its source has, so that Notepad and the tools of
# old Visual C++ read it as written. The text files are known by name:
# *.txt, *.h, *.def, *.cmake and LICENSE; the others (the DLL, its debugging
# information, the import libraries) are left alone.
file(GLOB_RECURSE quorvel_files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(quorvel_file IN LISTS quorvel_files)
  get_filename_component(quorvel_name "${quorvel_file}" NAME)
  if(IS_SYMLINK "${quorvel_file}" OR NOT quorvel_name MATCHES "(\\.(txt|h|def|cmake)|^LICENSE)$")
    continue()
  endif()
  file(READ "${quorvel_file}" quorvel_text)
  string(REPLACE "\r\n" "\n" quorvel_text "${quorvel_text}")
  string(REPLACE "\n" "\r\n" quorvel_text "${quorvel_text}")
  file(WRITE "${quorvel_file}" "${quorvel_text}")
endforeach()
