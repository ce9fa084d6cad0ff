# The Debian packages, split as Debian splits a shared library; cpack makes
# them from the components of the install rules (cmake/QuorvelInstall.cmake):
#
# - libquorvel1: the shared library, in the multiarch folder, with its shlibs
#   and symbols files and the ldconfig trigger;
# - libquorvel-dev: the header, the .so link, the CMake package and
#   quorvel.pc; it depends on libquorvel1 of the same version;
# - quorvel: the command (the library's code linked in), its manual page,
#   README.md and the shell completions of the component `command`.
#
# Each has in /usr/share/doc/PACKAGE the machine-readable copyright file
# (with the licence of LICENSE) and changelog.Debian.gz, and in
# /usr/share/lintian/overrides/PACKAGE the lintian tags it overrides, with
# the reason, if any. These files are in the packages only: a plain
# `cmake --install` leaves them out (EXCLUDE_FROM_ALL). Included by
# cmake/QuorvelPackage.cmake, before CPack.
set(QUORVEL_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(QUORVEL_DEBIAN_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development command)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libquorvel${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorvel-dev)
set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME quorvel)
set(QUORVEL_DEBIAN_PACKAGES ${CPACK_DEBIAN_LIBRARY_PACKAGE_NAME} libquorvel-dev quorvel)

# The package version is the project's, with the Debian revision: the top
# entry of debian/changelog names it too (a test checks that they agree).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(QUORVEL_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION utils)

# libquorvel-dev needs the library of its own version: Depends:
# libquorvel1 (= VERSION).
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)

# The run-time dependencies of the library and of the command come from
# dpkg-shlibdeps (dpkg-dev; CPack picks the files to give it with file).
# Without both, the libraries are named without a version.
find_program(QUORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(QUORVEL_FILE file)
if(QUORVEL_DPKG_SHLIBDEPS AND QUORVEL_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)  # debian/library_depends.cmake
  set(QUORVEL_DEBIAN_LIBRARY_DEPENDS ${QUORVEL_DEBIAN_DIR}/library_depends.cmake)
else()
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

# Each description's first line is the package's synopsis
# (cmake/QuorvelCPackOptions.cmake keeps the project's summary out of it);
# CPack indents the other lines, which stay within 80 columns.
set(QUORVEL_DEBIAN_ABOUT
"Quorvel reads and writes the files of existing deployments byte for byte:
two-key triple DES (EDE) in ECB blocks of 8 bytes and one trailer digit,
with no integrity check. It is not meant for protecting new data.")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
"legacy whole-file triple-DES encryption - shared library
${QUORVEL_DEBIAN_ABOUT}

This package holds the shared library libquorvel.so.${PROJECT_VERSION_MAJOR}, which exports the two
functions QuorvelEncrypt and QuorvelDecrypt. Unless its host names a key
file in QUORVEL_KEY_FILE, the library reads /etc/quorvel/libquorvel.key: the
package makes the folder /etc/quorvel and ships no key.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"legacy whole-file triple-DES encryption - development files
${QUORVEL_DEBIAN_ABOUT}

This package holds what a program needs to be built against the library:
the C header quorvel.h, the link libquorvel.so, the CMake package
(find_package(Quorvel) gives Quorvel::quorvel) and the pkg-config file
quorvel.pc.")
set(CPACK_DEBIAN_COMMAND_DESCRIPTION
"legacy whole-file triple-DES encryption - command
${QUORVEL_DEBIAN_ABOUT}

This package holds the quorvel command, which encrypts and decrypts files
and makes key files, with its manual page. It has the library's code built
in and does not need libquorvel${PROJECT_VERSION_MAJOR}.")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/QuorvelCPackOptions.cmake)

# The control files of libquorvel1: shlibs and symbols for the programs
# built against it (symbols gives each function the version that first had
# it, 1.0.0.1 for both, which stays as the versions go on), and the
# ldconfig trigger, which does the work of maintainer scripts: the package
# has none. CPack writes postinst and postrm scripts that run ldconfig for
# a package in which its dpkg-shlibdeps step found a library in /usr/lib,
# so libquorvel1's dependencies come from dpkg-shlibdeps run by
# debian/library_depends.cmake instead, before CPack looks at the package.
configure_file(${QUORVEL_DEBIAN_DIR}/shlibs.in ${QUORVEL_DEBIAN_BUILD_DIR}/control/shlibs @ONLY)
configure_file(${QUORVEL_DEBIAN_DIR}/symbols.in ${QUORVEL_DEBIAN_BUILD_DIR}/control/symbols @ONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${QUORVEL_DEBIAN_BUILD_DIR}/control/shlibs
  ${QUORVEL_DEBIAN_BUILD_DIR}/control/symbols
  ${QUORVEL_DEBIAN_DIR}/triggers)
# 0644 for control files, 0755 for scripts, whatever the umask; the same
# for the packages' files, and 0755 for their folders.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${QUORVEL_DEBIAN_DIR}/package_modes.cmake ${QUORVEL_DEBIAN_LIBRARY_DEPENDS})
set(CPACK_QUORVEL_DPKG_SHLIBDEPS ${QUORVEL_DPKG_SHLIBDEPS})

# The copyright file: the licence of LICENSE as its Expat paragraph (each
# line indented, an empty line as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE QUORVEL_LICENSE)
if(NOT QUORVEL_LICENSE MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no line 'Copyright (c) ...' followed by the licence")
endif()
set(QUORVEL_COPYRIGHT ${CMAKE_MATCH_1})
string(REPLACE "\n" ";" QUORVEL_LICENSE_LINES "${CMAKE_MATCH_2}")
set(QUORVEL_LICENSE_BODY)
foreach(line IN LISTS QUORVEL_LICENSE_LINES)
  if(line STREQUAL "")
    set(line ".")
  endif()
  string(APPEND QUORVEL_LICENSE_BODY " ${line}\n")
endforeach()
string(STRIP "${QUORVEL_LICENSE_BODY}" QUORVEL_LICENSE_BODY)
set(QUORVEL_LICENSE_BODY " ${QUORVEL_LICENSE_BODY}")
configure_file(${QUORVEL_DEBIAN_DIR}/copyright.in ${QUORVEL_DEBIAN_BUILD_DIR}/copyright @ONLY)

# changelog.Debian.gz, compressed as the manual page is (gzip -9n).
find_program(QUORVEL_GZIP gzip REQUIRED)
set(QUORVEL_DEBIAN_CHANGELOG ${QUORVEL_DEBIAN_BUILD_DIR}/changelog.Debian)
add_custom_command(OUTPUT ${QUORVEL_DEBIAN_CHANGELOG}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${QUORVEL_DEBIAN_DIR}/changelog ${QUORVEL_DEBIAN_CHANGELOG}
  COMMAND ${QUORVEL_GZIP} -9nf ${QUORVEL_DEBIAN_CHANGELOG}
  DEPENDS ${QUORVEL_DEBIAN_DIR}/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(quorvel_debian_changelog ALL DEPENDS ${QUORVEL_DEBIAN_CHANGELOG}.gz)

# The library's key folder, where the administrator puts the key file: made
# by libquorvel1 (0755, by debian/package_modes.cmake), which ships no key.
install(DIRECTORY DESTINATION /etc/quorvel COMPONENT library EXCLUDE_FROM_ALL)

foreach(component library development command)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${QUORVEL_DEBIAN_BUILD_DIR}/copyright ${QUORVEL_DEBIAN_CHANGELOG}.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(EXISTS ${QUORVEL_DEBIAN_DIR}/${package}.lintian-overrides)
    install(FILES ${QUORVEL_DEBIAN_DIR}/${package}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

# A build tree configured before the library moved to the multiarch folder
# keeps lib in its cache.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  message(WARNING "The Debian packages put the library in /usr/${CMAKE_INSTALL_LIBDIR}, not in the "
    "multiarch folder /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}: configure with --fresh, or set "
    "CMAKE_INSTALL_LIBDIR=lib/${CMAKE_LIBRARY_ARCHITECTURE}.")
endif()
