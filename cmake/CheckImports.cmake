# cmake -DOBJDUMP=<mingw objdump> -P CheckImports.cmake <program.exe>...
# Fails unless each program imports only DLLs that Windows itself ships in System32: the runtime
# (libstdc++, libgcc, winpthread) and every library must be linked in statically.
#
# Each of these is part of every Windows since 7. A new one joins the list only after checking
# that it is a system DLL (documented as such, and present in a clean installation).
set(windows_dlls
  advapi32.dll  # registry, services, event log
  bcrypt.dll    # random numbers (abseil, OpenSSL)
  crypt32.dll   # the certificate stores (trust, OpenSSL's CryptoAPI glue)
  dbghelp.dll   # stack symbolisation (abseil)
  iphlpapi.dll  # adapters, routes, ICMP
  kernel32.dll
  msvcrt.dll    # the C runtime mingw-w64 builds against
  shell32.dll   # splitting the command line
  user32.dll    # OpenSSL: whether a desktop is there to show a fatal error on
  winhttp.dll   # proxy settings
  ws2_32.dll    # sockets
)

cmake_minimum_required(VERSION 3.25)

if(NOT OBJDUMP)
  message(FATAL_ERROR "CheckImports: OBJDUMP is not set")
endif()
# The programs are the arguments after the script's own path.
set(programs "")
set(script_at -1)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(script_at GREATER -1 AND i GREATER script_at)
    list(APPEND programs "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR script_at "${i} + 1")
  endif()
endforeach()
if(NOT programs)
  message(FATAL_ERROR "CheckImports: no program given")
endif()

set(offences 0)
foreach(program IN LISTS programs)
  get_filename_component(name "${program}" NAME)
  execute_process(COMMAND ${OBJDUMP} -p "${program}" OUTPUT_VARIABLE dump ERROR_VARIABLE error
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(NOTICE "${name}: ${OBJDUMP} failed: ${error}")
    math(EXPR offences "${offences} + 1")
    continue()
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
  set(imports "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    list(APPEND imports "${dll}")
    string(TOLOWER "${dll}" lower)
    if(NOT lower IN_LIST windows_dlls)
      message(NOTICE "${name} imports ${dll}, which is not a DLL Windows ships")
      math(EXPR offences "${offences} + 1")
    endif()
  endforeach()
  # A program whose import table could not be read would otherwise pass unseen.
  string(TOLOWER "${imports}" lower_imports)
  if(NOT "kernel32.dll" IN_LIST lower_imports)
    message(NOTICE "${name}: no import of KERNEL32.dll found: not a Windows program?")
    math(EXPR offences "${offences} + 1")
  endif()
  list(JOIN imports " " joined)
  message(STATUS "${name}: ${joined}")
endforeach()
if(offences GREATER 0)
  message(FATAL_ERROR "CheckImports: ${offences} problem(s) above")
endif()
