# Makes Quorvel.lib, the import library of Quorvel.dll for Microsoft's linker
# (link.exe and those that follow it, lld-link), from the export table, at
# build time:
#
#   cmake -DDEF=Quorvel.def -DDLL=Quorvel.dll -DMACHINE=x86|x64 -DDLLTOOL=llvm-dlltool
#         -DAR=llvm-ar -DREADOBJ=llvm-readobj -DASSEMBLER=clang -DOUTPUT=Quorvel.lib
#         -P QuorvelMakeImportLibrary.cmake
#
# llvm-dlltool writes the library in the form Microsoft's librarian does: one
# short import member per function (no code: the linker makes the thunk) and
# three members that make up the DLL's import descriptor. For x86 those three
# are written here instead, each with the feature mark @feat.00 = 1: an
# object without it makes the linker refuse an image built with /SAFESEH,
# which Visual Studio's projects set by default for x86 (lld-link too). x64
# has no such table and takes llvm-dlltool's library as it is.
cmake_minimum_required(VERSION 3.21)

foreach(variable DEF DLL MACHINE DLLTOOL AR READOBJ ASSEMBLER OUTPUT)
  if(NOT ${variable})
    message(FATAL_ERROR "QuorvelMakeImportLibrary.cmake: ${variable} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGV}")
    message(FATAL_ERROR "${command} failed:\n${output}")
  endif()
endfunction()

if(MACHINE STREQUAL "x86")
  set(dlltool_machine i386)
elseif(MACHINE STREQUAL "x64")
  set(dlltool_machine i386:x86-64)
else()
  message(FATAL_ERROR "QuorvelMakeImportLibrary.cmake: MACHINE is x86 or x64, not ${MACHINE}")
endif()

file(REMOVE "${OUTPUT}")
run(${DLLTOOL} -m ${dlltool_machine} -d ${DEF} -D ${DLL} -l ${OUTPUT})
if(MACHINE STREQUAL "x64")
  return()
endif()

# The descriptor's three members come first, each named after the DLL like
# every member: remove the first of that name three times, then check that
# only the short import members are left.
foreach(i RANGE 1 3)
  run(${AR} dN 1 ${OUTPUT} ${DLL})
endforeach()
execute_process(COMMAND ${READOBJ} --file-headers ${OUTPUT} OUTPUT_VARIABLE members RESULT_VARIABLE status)
string(REGEX MATCHALL "Format: [^\n]+" formats "${members}")
list(REMOVE_DUPLICATES formats)
if(NOT status EQUAL 0 OR NOT formats STREQUAL "Format: COFF-import-file")
  message(FATAL_ERROR "${OUTPUT}: members other than the short imports are left (${formats})")
endif()

# The three members as link.exe expects them: the descriptor, with the name of
# the DLL and the start of its lookup and address tables (.idata$4, .idata$5,
# whose entries the linker adds from the short imports); the null descriptor
# that ends the list of descriptors; the null entries that end both tables.
get_filename_component(stem "${DLL}" NAME_WE)
get_filename_component(work "${OUTPUT}" DIRECTORY)
set(work "${work}/${stem}_import_descriptor")
file(MAKE_DIRECTORY "${work}")
set(feature_mark [=[
	.def	@feat.00
	.scl	3
	.type	0
	.endef
	.globl	@feat.00
.set @feat.00, 1
]=])
set(descriptor "${feature_mark}
	.section	.idata$2,\"dw\"
	.p2align	2
	.globl	__IMPORT_DESCRIPTOR_${stem}
__IMPORT_DESCRIPTOR_${stem}:
	.rva	.Llookup_table
	.long	0
	.long	0
	.rva	.Ldll_name
	.rva	.Laddress_table
	.section	.idata$6,\"dw\"
	.p2align	1
.Ldll_name:
	.asciz	\"${DLL}\"
	.section	.idata$4,\"dw\"
	.p2align	2
.Llookup_table:
	.section	.idata$5,\"dw\"
	.p2align	2
.Laddress_table:
	.globl	__NULL_IMPORT_DESCRIPTOR
	.globl	${stem}_NULL_THUNK_DATA
")
set(null_descriptor "${feature_mark}
	.section	.idata$3,\"dw\"
	.p2align	2
	.globl	__NULL_IMPORT_DESCRIPTOR
__NULL_IMPORT_DESCRIPTOR:
	.zero	20
")
set(null_thunk "${feature_mark}
	.section	.idata$5,\"dw\"
	.p2align	2
	.globl	${stem}_NULL_THUNK_DATA
${stem}_NULL_THUNK_DATA:
	.long	0
	.section	.idata$4,\"dw\"
	.p2align	2
	.long	0
")
# The members' names: GNU ld orders the import tables' pieces by the name of
# the member they come from, and each short import member is named after the
# DLL. The descriptor, which marks where the tables start, must sort before
# it, the null entries that end them after it.
set(member_descriptor "${stem}.descriptor.obj")
set(member_null_descriptor "${stem}.null_descriptor.obj")
set(member_null_thunk "${stem}.null_thunk.obj")
if(NOT member_descriptor STRLESS DLL OR NOT DLL STRLESS member_null_thunk)
  message(FATAL_ERROR "${DLL}: the descriptor's members do not sort around the short imports")
endif()
set(objects)
foreach(part descriptor null_descriptor null_thunk)
  file(WRITE "${work}/${part}.s" "${${part}}")
  run(${ASSEMBLER} --target=i686-pc-windows-msvc -c -x assembler "${work}/${part}.s"
    -o "${work}/${member_${part}}")
  list(APPEND objects "${work}/${member_${part}}")
endforeach()
run(${AR} rs ${OUTPUT} ${objects})
