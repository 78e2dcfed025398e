cmake_minimum_required(VERSION 3.25)
# Checks the built DLL as Windows will see it: a PE32 (i386) image whose only
# export is do_command, undecorated, and which imports only DLLs that every
# Windows has.
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}")
endif()

if(NOT dump MATCHES "file format pei-i386")
  message(FATAL_ERROR "not a PE32 i386 image")
endif()

string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\][^\n]*\n)*)" _ "${dump}")
string(REGEX MATCHALL "\\][ \t]+[^ \t\n]+" exports "${CMAKE_MATCH_1}")
list(TRANSFORM exports REPLACE "^\\][ \t]+" "")
if(NOT exports STREQUAL "do_command")
  message(FATAL_ERROR "exports are [${exports}], want [do_command]")
endif()

set(allowed kernel32.dll msvcrt.dll user32.dll ws2_32.dll wsock32.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "^DLL Name: " "")
list(TRANSFORM imports TOLOWER)
foreach(dll IN LISTS imports)
  if(NOT dll IN_LIST allowed)
    message(FATAL_ERROR "imports ${dll}, which not every Windows has (imports: ${imports})")
  endif()
endforeach()
message(STATUS "exports: ${exports}; imports: ${imports}")
