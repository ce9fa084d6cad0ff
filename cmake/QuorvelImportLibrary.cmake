# Part of the CMake package on Windows (beside QuorvelConfig.cmake): which
# import library of Quorvel.dll the consumer's linker takes. The package's
# targets file names the MinGW one, lib/libQuorvel.dll.a; Microsoft's linker
# and the toolchains that use it or follow it (MSVC, clang-cl, clang for
# *-windows-msvc with lld-link) take lib/Quorvel.lib beside it instead: only
# that one is made for them (the SafeSEH mark that x86 links need by default).

# quorvel_import_library(IMPLIB OUT): OUT is the import library for the
# current toolchain, given the MinGW one IMPLIB.
function(quorvel_import_library implib out)
  set(microsoft FALSE)
  if(MSVC)
    set(microsoft TRUE)
  endif()
  foreach(language C CXX)
    if(CMAKE_${language}_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_${language}_COMPILER_ID STREQUAL "MSVC")
      set(microsoft TRUE)
    endif()
  endforeach()
  if(microsoft)
    get_filename_component(directory "${implib}" DIRECTORY)
    set(${out} "${directory}/Quorvel.lib" PARENT_SCOPE)
  else()
    set(${out} "${implib}" PARENT_SCOPE)
  endif()
endfunction()

# quorvel_use_import_library(TARGET): points each configuration of the
# imported TARGET at the import library of the current toolchain.
function(quorvel_use_import_library target)
  get_target_property(configurations ${target} IMPORTED_CONFIGURATIONS)
  set(properties IMPORTED_IMPLIB)
  foreach(configuration IN LISTS configurations)
    list(APPEND properties IMPORTED_IMPLIB_${configuration})
  endforeach()
  foreach(property IN LISTS properties)
    get_target_property(implib ${target} ${property})
    if(implib)
      quorvel_import_library("${implib}" chosen)
      set_property(TARGET ${target} PROPERTY ${property} "${chosen}")
    endif()
  endforeach()
endfunction()
