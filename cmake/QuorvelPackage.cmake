# Packages made by cpack from the install rules (cpack --config
# build/PRESET/CPackConfig.cmake, or cpack in the build tree):
# - Linux: the Debian packages libquorvel1, libquorvel-dev and quorvel
#   (PACKAGE_VERSION-REVISION_ARCH.deb), everything under /usr
#   (cmake/QuorvelDebian.cmake);
# - Windows: Quorvel-VERSION-win32.zip (windows-x86) or -win64.zip
#   (windows-x64), with Quorvel.dll and its debugging information
#   (Quorvel.dll.debug), quorvel.h, Quorvel.def, the two import libraries,
#   the CMake package, README-hosts.txt and LICENSE; every text file with
#   CR LF line ends (cmake/QuorvelWindowsText.cmake).
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quorvel developers <developers@quorvel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "whole-file two-key triple-DES encryption in a fixed legacy format")
set(CPACK_PACKAGE_DESCRIPTION
  "Quorvel reads and writes the files of existing deployments byte for byte: \
two-key triple DES (EDE) in ECB blocks of 8 bytes and one trailer digit, with \
no integrity check. It is not meant for protecting new data.")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # One zip per architecture: ...-win32.zip, ...-win64.zip.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME Quorvel-${PROJECT_VERSION}-win64)
  else()
    set(CPACK_PACKAGE_FILE_NAME Quorvel-${PROJECT_VERSION}-win32)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/QuorvelWindowsText.cmake)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  include(${CMAKE_CURRENT_LIST_DIR}/QuorvelDebian.cmake)
endif()

include(CPack)
