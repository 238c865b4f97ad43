# Writes an import library for MSVC-style linkers (link.exe, lld-link) from a
# module-definition file of this project, in the short import format:
#   cmake -DDEF=... -DDLL=TallidorUSB.dll -DMACHINE=x86|x64 -DOUTPUT=.../TallidorUSB.lib -DWORK_DIR=...
#         -DDLLTOOL=llvm-dlltool -DLLD_LINK=lld-link -DLIB_TOOL=llvm-lib -P msvc_import_library.cmake
# On x86, each "name@n" binds the client's "_name@n" to the export "name"
# (llvm-dlltool -k); on x64 names carry no decoration. An entry "... == _name@n" is exported under that decorated name, which
# llvm-dlltool cannot bind; lld-link writes those from a .def of their own in
# the MSVC dialect, and llvm-lib joins the two libraries.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${output}")
  endif()
endfunction()

if(MACHINE STREQUAL "x64")
  set(dlltool_machine i386:x86-64)
else()
  set(dlltool_machine i386)
endif()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/decorated)
file(STRINGS ${DEF} lines)
set(undecorated "LIBRARY ${DLL}\nEXPORTS\n")
set(decorated "LIBRARY ${DLL}\nEXPORTS\n")
set(decorated_count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*([^ \t;]+)[^;]*(@[0-9]+)[ \t]*==[ \t]*([^ \t;]+)")
    string(APPEND decorated "    ${CMAKE_MATCH_3} ${CMAKE_MATCH_2}\n")
    math(EXPR decorated_count "${decorated_count} + 1")
  elseif(line MATCHES "^[ \t]*[A-Za-z_]" AND NOT line MATCHES "^[ \t]*(EXPORTS|LIBRARY)")
    string(APPEND undecorated "${line}\n")
  endif()
endforeach()
file(WRITE ${WORK_DIR}/undecorated.def "${undecorated}")
run(${DLLTOOL} -m ${dlltool_machine} -k -d ${WORK_DIR}/undecorated.def -D ${DLL} -l ${WORK_DIR}/undecorated.lib)
set(parts ${WORK_DIR}/undecorated.lib)
if(decorated_count GREATER 0)
  file(WRITE ${WORK_DIR}/decorated/decorated.def "${decorated}")
  run(${LLD_LINK} /def:${WORK_DIR}/decorated/decorated.def /machine:${MACHINE} /out:${WORK_DIR}/decorated/${DLL})
  string(REGEX REPLACE "\\.dll$" ".lib" decorated_lib "${DLL}")
  list(APPEND parts ${WORK_DIR}/decorated/${decorated_lib})
endif()
run(${LIB_TOOL} /out:${OUTPUT} ${parts})
