# Writes the module-definition file of TallidorUSBSim.dll: the export table
# of TallidorUSB.dll followed by every function that the simulator header
# declares, from ordinal 101 on, in the header's order.
#   cmake -DBASE_DEF=... -DHEADER=... -DMACHINE=x86|x64 -DOUTPUT=... -P sim_exports.cmake
# On x86 every argument of these functions is one 32-bit value, so a function
# with n arguments is decorated "@<4n>"; a declaration with a wider argument
# stops the build rather than give a wrong name. On x64 names are plain.
file(READ ${BASE_DEF} definitions)
file(READ ${HEADER} header)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " header "${header}")
string(REGEX REPLACE "//[^\n]*" " " header "${header}")

string(REGEX MATCHALL "TD_API[^;{}]*TD_CALL[ \t\r\n]+[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]*\\([^)]*\\)"
       declarations "${header}")
if(NOT declarations)
  message(FATAL_ERROR "no exported function found in ${HEADER}")
endif()

set(ordinal 101)
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "TD_CALL[ \t\r\n]+([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*\\(([^)]*)\\)" _ "${declaration}")
  set(name ${CMAKE_MATCH_1})
  string(STRIP "${CMAKE_MATCH_2}" arguments)
  if(arguments MATCHES "(int64_t|double|long long|float)")
    message(FATAL_ERROR "${name}: an argument wider than 32 bits needs its size written out here")
  endif()
  if(arguments STREQUAL "" OR arguments STREQUAL "void")
    set(count 0)
  else()
    string(REGEX REPLACE "[^,]" "" commas "${arguments}")
    string(LENGTH "${commas}" count)
    math(EXPR count "${count} + 1")
  endif()
  math(EXPR bytes "${count} * 4")
  if(MACHINE STREQUAL "x64")
    string(APPEND definitions "    ${name} @${ordinal}\n")
  else()
    string(APPEND definitions "    ${name}@${bytes} @${ordinal}\n")
  endif()
  math(EXPR ordinal "${ordinal} + 1")
endforeach()

file(WRITE ${OUTPUT}.new "${definitions}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
