# Quorvel.dll's import table against the functions of Windows XP SP3, its
# DLL characteristics and its sections (check_imports.cmake). The same check
# on a DLL that imports a Vista function must fail: that shows it finds one.
quorvel_add_test(NAME Dll.ImportsOnlyWhatWindowsXpHas
  COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:quorvel> -DOBJDUMP=${CMAKE_OBJDUMP}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/check_imports.cmake)

add_library(quorvel_import_probe SHARED import_probe/probe.cpp)
target_compile_definitions(quorvel_import_probe PRIVATE _WIN32_WINNT=0x0600)
quorvel_add_test(NAME Dll.ImportCheckRefusesAVistaImport
  COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:quorvel_import_probe> -DOBJDUMP=${CMAKE_OBJDUMP}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/check_imports.cmake)
set_tests_properties(Dll.ImportCheckRefusesAVistaImport PROPERTIES
  PASS_REGULAR_EXPRESSION "KERNEL32.DLL!GetTickCount64 is not in the list")
