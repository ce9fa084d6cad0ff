# Quorvel.dll as the oldest Windows it is for and a host see it, from its PE
# headers (objdump -p / -h):
#
#   cmake -DDLL=Quorvel.dll -DOBJDUMP=i686-w64-mingw32-objdump -P check_imports.cmake
#
# The architecture comes from the file: the 32-bit DLL is held to Windows XP
# SP3, the 64-bit one to Windows XP x64 / Server 2003 SP2 (the first 64-bit
# Windows for x86-64, one code base).
# - every function it imports is in the list below for its architecture, by
#   DLL: each one checked to be exported by that system's KERNEL32.dll,
#   USER32.dll or msvcrt.dll. An import that is not listed fails the check
#   until someone has made sure the system has it and added it here (a
#   function of Vista or later keeps the DLL from loading there at all);
# - it imports from no other DLL;
# - its DLL characteristics include DYNAMIC_BASE and NX_COMPAT, and for the
#   64-bit DLL HIGH_ENTROPY_VA;
# - it carries no debug sections.
cmake_minimum_required(VERSION 3.21)

if(NOT DLL OR NOT OBJDUMP)
  message(FATAL_ERROR "usage: cmake -DDLL=<dll> -DOBJDUMP=<objdump> -P check_imports.cmake")
endif()

# Windows XP SP3 (32-bit).
set(ALLOWED_x86_KERNEL32
  CloseHandle CreateFileA CreateSemaphoreW DeleteCriticalSection EnterCriticalSection
  FlushFileBuffers FreeLibrary GetCurrentThreadId GetEnvironmentVariableA GetFileAttributesA
  GetFileInformationByHandle GetFileSize GetFileType GetLastError GetModuleFileNameA GetModuleHandleA
  GetModuleHandleExA GetModuleHandleW GetProcAddress InitializeCriticalSection
  IsDBCSLeadByteEx LeaveCriticalSection LoadLibraryA LoadLibraryW MultiByteToWideChar
  ReadFile ReleaseSemaphore SetEndOfFile SetErrorMode SetFilePointer SetLastError Sleep TlsAlloc TlsFree TlsGetValue TlsSetValue
  VirtualProtect VirtualQuery WaitForSingleObject WideCharToMultiByte
  WriteFile)
set(ALLOWED_x86_USER32
  EnableWindow GetActiveWindow GetLastActivePopup GetParent GetWindowLongA IsWindowEnabled
  MessageBoxA)
set(ALLOWED_x86_MSVCRT
  __mb_cur_max _amsg_exit _close _errno _filelengthi64 _fileno _fsopen _get_osfhandle
  _initterm _iob _lock _read _unlock abort atoi calloc fclose ferror fflush fgetpos fputc
  fputs fread free fsetpos fwrite getenv localeconv malloc memchr memcmp memcpy memmove
  memset realloc setlocale strchr strcmp strerror strlen strncmp vfprintf wcslen)

# Windows XP x64 / Server 2003 SP2. The functions of the 32-bit list (each
# documented for Windows 2000 or XP, and in the x64 system DLLs from their
# first release), and what the x64 run-time support adds: the table-based
# unwinding of x64 exceptions (RtlCaptureContext, RtlLookupFunctionEntry,
# RtlUnwindEx, RtlVirtualUnwind: KERNEL32 on x64 since Windows XP x64, with
# RaiseException), and msvcrt's accessor functions in place of its data
# (__iob_func, ___mb_cur_max_func, ___lc_codepage_func: msvcrt 7.0, the
# msvcrt.dll of Server 2003 and XP x64).
set(ALLOWED_x64_KERNEL32 ${ALLOWED_x86_KERNEL32}
  RaiseException RtlCaptureContext RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind)
set(ALLOWED_x64_USER32 ${ALLOWED_x86_USER32})
set(ALLOWED_x64_MSVCRT ${ALLOWED_x86_MSVCRT}
  ___lc_codepage_func ___mb_cur_max_func __iob_func)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()

if(headers MATCHES "file format pei-x86-64")
  set(arch x64)
  set(system "Windows XP x64 / Server 2003 SP2")
  set(flags DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT)
elseif(headers MATCHES "file format pei-i386")
  set(arch x86)
  set(system "Windows XP SP3")
  set(flags DYNAMIC_BASE NX_COMPAT)
else()
  message(FATAL_ERROR "${DLL}: neither a 32-bit nor a 64-bit x86 DLL")
endif()

set(problems "")
set(dll "")
set(imports 0)
string(REPLACE ";" "," headers "${headers}")
string(REPLACE "\n" ";" lines "${headers}")
set(in_imports FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^The Import Tables")
    set(in_imports TRUE)
  elseif(line MATCHES "^The Export Tables|^PE File Base Relocations|^The .* Tables")
    set(in_imports FALSE)
  elseif(in_imports AND line MATCHES "DLL Name: (.+)$")
    string(TOUPPER "${CMAKE_MATCH_1}" dll)
    if(NOT dll MATCHES "^(KERNEL32|USER32|MSVCRT)\\.DLL$")
      string(APPEND problems "  imports from ${CMAKE_MATCH_1}, which is not allowed\n")
    endif()
  elseif(in_imports AND dll AND line MATCHES "^\t[0-9a-f]+\t +([0-9]+)  ([^ ]+)")
    set(name "${CMAKE_MATCH_2}")
    math(EXPR imports "${imports} + 1")
    string(REGEX REPLACE "\\.DLL$" "" list_name "${dll}")
    if(NOT name IN_LIST ALLOWED_${arch}_${list_name})
      string(APPEND problems "  ${dll}!${name} is not in the list of checked imports (each known on ${system})\n")
    endif()
  elseif(in_imports AND dll AND line MATCHES "^\t[0-9a-f]+\t +([0-9]+)$")
    string(APPEND problems "  ${dll} imported by ordinal ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(imports EQUAL 0)
  string(APPEND problems "  no imports found: the objdump output was not understood\n")
endif()

foreach(flag IN LISTS flags)
  if(NOT headers MATCHES "DllCharacteristics[^\n]*\n([\t ]+[A-Z_]+\n)*[\t ]+${flag}\n")
    string(APPEND problems "  DllCharacteristics lacks ${flag}\n")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -h ${DLL} OUTPUT_VARIABLE sections RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -h ${DLL} failed")
endif()
string(REGEX MATCHALL "[ \t](\\.debug_[a-z_]+|\\.zdebug_[a-z_]+|\\.stab[a-z]*)[ \t]" debug "${sections}")
if(debug)
  string(REPLACE ";" "" debug "${debug}")
  string(APPEND problems "  debug sections:${debug}\n")
endif()

if(problems)
  message(FATAL_ERROR "${DLL}:\n${problems}")
endif()
string(REPLACE ";" ", " flags "${flags}")
message(STATUS "${DLL}: ${imports} imports, all known on ${system}; "
  "${flags}; no debug sections")
