# What makes a library target a Windows DLL of this project: the exact file
# name, the export table of a module-definition file, the version resource,
# and an import library for clients of the header's __stdcall declarations.

set(TD_MAIN_DEF ${CMAKE_CURRENT_LIST_DIR}/TallidorUSB.def)

# The simulator DLL exports the same table plus the simulator interface; its
# module-definition file is made from the header.
function(td_sim_def output)
  set(header ${PROJECT_SOURCE_DIR}/include/tallidor_usb_sim.h)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sim_exports.cmake)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DBASE_DEF=${TD_MAIN_DEF} -DHEADER=${header} -DOUTPUT=${output} -P ${script}
    DEPENDS ${TD_MAIN_DEF} ${header} ${script}
    COMMENT "Export table of the simulator DLL"
    VERBATIM)
endfunction()

function(td_windows_dll target def description)
  set(TD_RC_FILE_NAME ${target}.dll)
  set(TD_RC_INTERNAL_NAME ${target})
  set(TD_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in ${rc} @ONLY)

  # The linker takes the table from the .def file (every name there is a
  # decorated symbol, exported without its "@n"); the objects carry no
  # export directives of their own on Windows (tallidor_usb.h).
  target_sources(${target} PRIVATE ${rc} ${def})
  # Only known system DLLs in the import table; the HID class library and
  # SetupAPI are bound at run time from the system directory.
  target_link_libraries(${target} PRIVATE advapi32)
  target_link_options(${target} PRIVATE -Wl,--kill-at)
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")

  # The linker's own import library would name the undecorated symbols;
  # clients of __stdcall declarations need "_name@n" bound to the exported
  # name, which dlltool writes from the same .def file.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --dllname ${target}.dll --kill-at
            --output-lib $<TARGET_LINKER_FILE:${target}>
    VERBATIM)
endfunction()
