# Fails when a Windows program imports a DLL that Windows itself does not
# ship: such a program would not start on a computer without that DLL (wine
# hides the fault by bringing its own copies).
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DPROGRAMS="a.exe;b.exe" -P check-windows-imports.cmake
# The DLLs every 64-bit Windows 10 has in System32, in lower case.
set(system_dlls
    kernel32.dll ntdll.dll msvcrt.dll advapi32.dll user32.dll gdi32.dll shell32.dll shlwapi.dll ole32.dll
    oleaut32.dll comctl32.dll comdlg32.dll ws2_32.dll mswsock.dll iphlpapi.dll dnsapi.dll bcrypt.dll crypt32.dll
    secur32.dll winhttp.dll wininet.dll userenv.dll rpcrt4.dll version.dll winmm.dll)
if(NOT OBJDUMP OR NOT PROGRAMS)
  message(FATAL_ERROR "check-windows-imports: OBJDUMP and PROGRAMS are needed")
endif()
set(failures "")
foreach(program IN LISTS PROGRAMS)
  if(NOT EXISTS "${program}")
    string(APPEND failures "\n  ${program}: missing")
    continue()
  endif()
  execute_process(COMMAND "${OBJDUMP}" -p "${program}" OUTPUT_VARIABLE dump RESULT_VARIABLE result ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(APPEND failures "\n  ${program}: objdump failed: ${err}")
    continue()
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
  if(NOT names)
    string(APPEND failures "\n  ${program}: no imports read (not a Windows program?)")
  endif()
  foreach(line IN LISTS names)
    string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" lower)
    list(FIND system_dlls "${lower}" found)
    if(found EQUAL -1)
      string(APPEND failures "\n  ${program}: imports ${dll}, which Windows does not ship")
    else()
      message(STATUS "${program}: ${dll}")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Windows programs need DLLs beyond the system's:${failures}")
endif()
