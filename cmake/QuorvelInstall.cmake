# What `cmake --install` puts in place: the header, libquorvel.so, the
# quorvel command when it is built, a CMake package (find_package(Quorvel)
# gives Quorvel::quorvel) and a pkg-config file (quorvel.pc). Included last by
# the top-level CMakeLists.txt, once every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVEL_LIBRARY_VERSION 1.0.0)
set(QUORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvel)

install(TARGETS quorvel EXPORT QuorvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET quorvel_cli)
  install(TARGETS quorvel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT QuorvelTargets
  NAMESPACE Quorvel::
  FILE QuorvelTargets.cmake
  DESTINATION ${QUORVEL_CMAKE_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/QuorvelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvelConfig.cmake
  INSTALL_DESTINATION ${QUORVEL_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvelConfigVersion.cmake
  VERSION ${QUORVEL_LIBRARY_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvelConfigVersion.cmake
  DESTINATION ${QUORVEL_CMAKE_DIR})

# The .pc file is written when it is installed, from the prefix of that
# install (cmake --install --prefix, CPack's /usr), so that pkg-config prints
# plain paths: -I/usr/include, never .../lib/pkgconfig/../../include. Not for
# Windows, whose hosts take the import libraries (below) or the CMake package.
if(NOT WIN32)
  set(QUORVEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set(QUORVEL_PC_FILE ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/quorvel.pc)
  install(CODE "
    set(QUORVEL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(QUORVEL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(QUORVEL_LIBRARY_VERSION \"${QUORVEL_LIBRARY_VERSION}\")
    foreach(dir INCLUDEDIR LIBDIR)
      if(NOT IS_ABSOLUTE \"\${QUORVEL_\${dir}}\")
        set(QUORVEL_\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${QUORVEL_\${dir}}\")
      endif()
    endforeach()
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quorvel.pc.in\" \"${QUORVEL_PC_FILE}\" @ONLY)
  ")
  install(FILES ${QUORVEL_PC_FILE} DESTINATION ${QUORVEL_PKGCONFIG_DIR})
endif()

# The manual page of the command, beside it.
if(TARGET quorvel_cli)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/quorvel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Windows: beside Quorvel.dll (bin), its MinGW import library
# (lib/libQuorvel.dll.a) and the header, the export table Quorvel.def and an
# import library for Microsoft's linker made from it (lib/Quorvel.lib, see
# QuorvelMakeImportLibrary.cmake), and the notes for host authors. The CMake
# package gives each toolchain the import library its linker takes
# (QuorvelImportLibrary.cmake).
if(WIN32)
  set(QUORVEL_DEF_FILE ${PROJECT_SOURCE_DIR}/src/module/windows/Quorvel.def)
  set(QUORVEL_MSVC_IMPORT_LIBRARY ${CMAKE_CURRENT_BINARY_DIR}/Quorvel.lib)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QUORVEL_MACHINE x64)
  else()
    set(QUORVEL_MACHINE x86)
  endif()
  find_program(QUORVEL_LLVM_DLLTOOL NAMES llvm-dlltool REQUIRED)
  find_program(QUORVEL_LLVM_AR NAMES llvm-ar REQUIRED)
  find_program(QUORVEL_LLVM_READOBJ NAMES llvm-readobj REQUIRED)
  find_program(QUORVEL_CLANG NAMES clang REQUIRED)
  set(QUORVEL_MAKE_IMPORT_LIBRARY ${CMAKE_CURRENT_LIST_DIR}/QuorvelMakeImportLibrary.cmake)
  add_custom_command(OUTPUT ${QUORVEL_MSVC_IMPORT_LIBRARY}
    COMMAND ${CMAKE_COMMAND} -DDEF=${QUORVEL_DEF_FILE} -DDLL=Quorvel.dll
      -DMACHINE=${QUORVEL_MACHINE} -DDLLTOOL=${QUORVEL_LLVM_DLLTOOL} -DAR=${QUORVEL_LLVM_AR}
      -DREADOBJ=${QUORVEL_LLVM_READOBJ} -DASSEMBLER=${QUORVEL_CLANG}
      -DOUTPUT=${QUORVEL_MSVC_IMPORT_LIBRARY} -P ${QUORVEL_MAKE_IMPORT_LIBRARY}
    DEPENDS ${QUORVEL_DEF_FILE} ${QUORVEL_MAKE_IMPORT_LIBRARY}
    COMMENT "Making Quorvel.lib, the import library for Microsoft's linker")
  add_custom_target(quorvel_msvc_import_library ALL DEPENDS ${QUORVEL_MSVC_IMPORT_LIBRARY})
  install(FILES ${QUORVEL_DEF_FILE} ${QUORVEL_MSVC_IMPORT_LIBRARY}
    DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/QuorvelImportLibrary.cmake DESTINATION ${QUORVEL_CMAKE_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/doc/windows-hosts.txt DESTINATION . RENAME README-hosts.txt)
endif()
