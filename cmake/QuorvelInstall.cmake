# What `cmake --install` puts in place: the header, libquorvel.so, the
# quorvel command when it is built, a CMake package (find_package(Quorvel)
# gives Quorvel::quorvel), a pkg-config file (quorvel.pc), and the command's
# manual page, README.md and LICENSE. Included last by the top-level
# CMakeLists.txt, once every target exists.
#
# Each rule is in the component of the Debian package that carries it
# (cmake/QuorvelDebian.cmake): `library` (libquorvel1: the shared library),
# `development` (libquorvel-dev: the header, the .so link, the CMake package
# and quorvel.pc) or `command` (quorvel: the command and what goes with it).
# `license` is the LICENSE of a plain install; the Debian packages carry it in
# their copyright files instead.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvel)
set(QUORVEL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel)

# On ELF platforms the shared library is 0644, as Debian ships libraries: it
# is mapped, never run.
set(QUORVEL_LIBRARY_PERMISSIONS)
if(NOT WIN32)
  set(QUORVEL_LIBRARY_PERMISSIONS PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
install(TARGETS quorvel EXPORT QuorvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} ${QUORVEL_LIBRARY_PERMISSIONS}
    COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT QuorvelTargets
  NAMESPACE Quorvel::
  FILE QuorvelTargets.cmake
  DESTINATION ${QUORVEL_CMAKE_DIR}
  COMPONENT development)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/QuorvelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvelConfig.cmake
  INSTALL_DESTINATION ${QUORVEL_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvelConfigVersion.cmake
  DESTINATION ${QUORVEL_CMAKE_DIR}
  COMPONENT development)

# The .pc file is written when it is installed, with the prefix of that
# install (cmake --install --prefix, CPack's /usr) and the other folders
# under ${prefix}: pkg-config prints plain paths (-I/usr/include, never
# .../lib/pkgconfig/../../include), and a tree moved elsewhere needs only its
# new prefix (pkg-config --define-variable=prefix=..., or --define-prefix
# where the file is in PREFIX/lib/pkgconfig). Each install writes its own
# copy (installs to other places may run at once, as the tests do). Not for
# Windows, whose hosts take the import libraries (below) or the CMake package.
if(NOT WIN32)
  set(QUORVEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(NOT IS_ABSOLUTE "${QUORVEL_PKGCONFIG_DIR}")
    set(QUORVEL_PKGCONFIG_DIR "\${CMAKE_INSTALL_PREFIX}/${QUORVEL_PKGCONFIG_DIR}")
  endif()
  install(CODE "
    set(QUORVEL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(QUORVEL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(QUORVEL_VERSION \"${PROJECT_VERSION}\")
    foreach(dir INCLUDEDIR LIBDIR)
      if(NOT IS_ABSOLUTE \"\${QUORVEL_\${dir}}\")
        set(QUORVEL_\${dir} \"\\\${prefix}/\${QUORVEL_\${dir}}\")
      endif()
    endforeach()
    string(SHA1 quorvel_install \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
    set(quorvel_pc_dir \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/\${quorvel_install}\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quorvel.pc.in\" \"\${quorvel_pc_dir}/quorvel.pc\" @ONLY)
    file(INSTALL DESTINATION \"${QUORVEL_PKGCONFIG_DIR}\" TYPE FILE FILES \"\${quorvel_pc_dir}/quorvel.pc\")
    file(REMOVE_RECURSE \"\${quorvel_pc_dir}\")
  " COMPONENT development)
endif()

# The command and what goes with it in the quorvel package: its manual page
# (compressed: man reads it so), README.md, and the shell completions when
# there are some. A rule in this block without a COMPONENT of its own is in
# `command`; a rule elsewhere names it.
if(TARGET quorvel_cli)
  set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME command)
  install(TARGETS quorvel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The page with the project's version in its title line, compressed with
  # gzip -n: no name or time in the header, the same bytes at every build.
  find_program(QUORVEL_GZIP gzip REQUIRED)
  set(QUORVEL_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/man/quorvel.1)
  configure_file(${PROJECT_SOURCE_DIR}/doc/quorvel.1 ${CMAKE_CURRENT_BINARY_DIR}/man/versioned/quorvel.1
    @ONLY)
  add_custom_command(OUTPUT ${QUORVEL_MAN_PAGE}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/man/versioned/quorvel.1 ${QUORVEL_MAN_PAGE}
    COMMAND ${QUORVEL_GZIP} -9nf ${QUORVEL_MAN_PAGE}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/versioned/quorvel.1
    COMMENT "Compressing the manual page quorvel(1)")
  add_custom_target(quorvel_man_page ALL DEPENDS ${QUORVEL_MAN_PAGE}.gz)
  install(FILES ${QUORVEL_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  # The shell completions, where bash-completion, zsh and fish look for
  # those of packaged commands.
  set(QUORVEL_COMPLETIONS ${PROJECT_SOURCE_DIR}/src/cli/completions)
  install(FILES ${QUORVEL_COMPLETIONS}/quorvel.bash
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME quorvel)
  install(FILES ${QUORVEL_COMPLETIONS}/_quorvel
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
  install(FILES ${QUORVEL_COMPLETIONS}/quorvel.fish
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)

  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QUORVEL_DOC_DIR})
  # The documents README.md links to, in the same places relative to it.
  install(FILES ${PROJECT_SOURCE_DIR}/doc/command.md ${PROJECT_SOURCE_DIR}/doc/library.md
    ${PROJECT_SOURCE_DIR}/doc/installing.md ${PROJECT_SOURCE_DIR}/doc/testing.md
    ${PROJECT_SOURCE_DIR}/doc/windows-hosts.txt DESTINATION ${QUORVEL_DOC_DIR}/doc)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/versioned/quorvel.1 DESTINATION ${QUORVEL_DOC_DIR}/doc)
  install(FILES ${PROJECT_SOURCE_DIR}/bench/README.md DESTINATION ${QUORVEL_DOC_DIR}/bench)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${QUORVEL_DOC_DIR} COMPONENT license)
  unset(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME)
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
  install(FILES $<TARGET_FILE:quorvel>.debug DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/windows-hosts.txt DESTINATION . RENAME README-hosts.txt)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
endif()
