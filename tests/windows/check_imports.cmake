# Quorvel.dll as the Windows XP SP3 loader and a host see it, from its PE
# headers (objdump -p / -h):
#
#   cmake -DDLL=Quorvel.dll -DOBJDUMP=i686-w64-mingw32-objdump -P check_imports.cmake
#
# - every function it imports is in the list below, by DLL: each one checked
#   to be exported by Windows XP SP3's KERNEL32.dll, USER32.dll or
#   msvcrt.dll. An import that is not listed fails the check until someone
#   has made sure XP SP3 has it and added it here (a function of Vista or
#   later keeps the DLL from loading on XP at all);
# - it imports from no other DLL;
# - its DLL characteristics include DYNAMIC_BASE and NX_COMPAT;
# - it carries no debug sections.
cmake_minimum_required(VERSION 3.21)

if(NOT DLL OR NOT OBJDUMP)
  message(FATAL_ERROR "usage: cmake -DDLL=<dll> -DOBJDUMP=<objdump> -P check_imports.cmake")
endif()

set(ALLOWED_KERNEL32
  CloseHandle CreateFileA CreateSemaphoreW DeleteCriticalSection EnterCriticalSection
  FlushFileBuffers FreeLibrary GetCurrentThreadId GetEnvironmentVariableA GetFileAttributesA
  GetFileInformationByHandle GetFileSize GetFileType GetLastError GetModuleFileNameA GetModuleHandleA
  GetModuleHandleExA GetModuleHandleW GetProcAddress InitializeCriticalSection
  IsDBCSLeadByteEx LeaveCriticalSection LoadLibraryA LoadLibraryW MultiByteToWideChar
  ReadFile ReleaseSemaphore SetEndOfFile SetErrorMode SetFilePointer SetLastError Sleep TlsAlloc TlsFree TlsGetValue TlsSetValue
  VirtualProtect VirtualQuery WaitForSingleObject WideCharToMultiByte
  WriteFile)
set(ALLOWED_USER32
  EnableWindow GetActiveWindow GetLastActivePopup GetParent GetWindowLongA IsWindowEnabled
  MessageBoxA)
set(ALLOWED_MSVCRT
  __mb_cur_max _amsg_exit _close _errno _filelengthi64 _fileno _fsopen _get_osfhandle
  _initterm _iob _lock _read _unlock abort atoi calloc fclose ferror fflush fgetpos fputc
  fputs fread free fsetpos fwrite getenv localeconv malloc memchr memcmp memcpy memmove
  memset realloc setlocale strchr strcmp strerror strlen strncmp vfprintf wcslen)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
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
    if(NOT name IN_LIST ALLOWED_${list_name})
      string(APPEND problems "  ${dll}!${name} is not in the list of checked imports (each known on XP SP3)\n")
    endif()
  elseif(in_imports AND dll AND line MATCHES "^\t[0-9a-f]+\t +([0-9]+)$")
    string(APPEND problems "  ${dll} imported by ordinal ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(imports EQUAL 0)
  string(APPEND problems "  no imports found: the objdump output was not understood\n")
endif()

foreach(flag DYNAMIC_BASE NX_COMPAT)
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
message(STATUS "${DLL}: ${imports} imports, all known on Windows XP SP3; "
  "DYNAMIC_BASE and NX_COMPAT; no debug sections")
