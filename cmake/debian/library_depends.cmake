# Run by cpack once the files of the packages are in place, before it packs
# them (CPACK_PRE_BUILD_SCRIPTS): libquorvel1's Depends, from dpkg-shlibdeps
# on its library, as CPack's own dpkg-shlibdeps step would give them. That
# step is off for libquorvel1 because, finding a library in /usr/lib, it
# also makes CPack write postinst and postrm scripts that run ldconfig,
# which the package's trigger does instead.
file(GLOB_RECURSE quorvel_libraries
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/library/*/libquorvel.so.*")
set(quorvel_library_files)
foreach(library IN LISTS quorvel_libraries)
  if(NOT IS_SYMLINK "${library}")
    list(APPEND quorvel_library_files "${library}")
  endif()
endforeach()
if(NOT quorvel_library_files)
  message(FATAL_ERROR "library_depends.cmake: no libquorvel.so.* in the library's package")
endif()

# dpkg-shlibdeps wants a debian/control in its folder: one of its own, away
# from the packages' files.
set(quorvel_work "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/../quorvel-shlibdeps")
file(MAKE_DIRECTORY "${quorvel_work}/debian")
file(WRITE "${quorvel_work}/debian/control" "")
execute_process(
  COMMAND "${CPACK_QUORVEL_DPKG_SHLIBDEPS}" --ignore-missing-info -O ${quorvel_library_files}
  WORKING_DIRECTORY "${quorvel_work}"
  RESULT_VARIABLE quorvel_status
  OUTPUT_VARIABLE quorvel_output
  ERROR_VARIABLE quorvel_errors
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${quorvel_work}")
if(NOT quorvel_status EQUAL 0 OR NOT quorvel_output MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps on ${quorvel_library_files} failed: ${quorvel_errors}")
endif()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
