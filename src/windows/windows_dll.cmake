# What makes a library target a Windows DLL of this project: the exact file
# name, the export table of a module-definition file, the version resource,
# import libraries for mingw and MSVC clients of the header's __stdcall
# declarations, and their place in the SDK.

# LLVM's tools write the MSVC import library; without them there is none.
find_program(TD_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
find_program(TD_LLD_LINK NAMES lld-link lld-link-14)
find_program(TD_LLVM_LIB NAMES llvm-lib llvm-lib-14)

# One export table per architecture: the same ordinals, decorated __stdcall
# names on 32-bit Windows, plain names on x64.
if(TD_WINDOWS_ARCH STREQUAL "x64")
  set(TD_MAIN_DEF ${CMAKE_CURRENT_LIST_DIR}/TallidorUSB64.def)
else()
  set(TD_MAIN_DEF ${CMAKE_CURRENT_LIST_DIR}/TallidorUSB.def)
endif()

# The simulator DLL exports the same table plus the simulator interface; its
# module-definition file is made from the header.
function(td_sim_def output)
  set(header ${PROJECT_SOURCE_DIR}/include/tallidor_usb_sim.h)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sim_exports.cmake)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DBASE_DEF=${TD_MAIN_DEF} -DHEADER=${header} -DMACHINE=${TD_WINDOWS_ARCH}
            -DOUTPUT=${output} -P ${script}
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
  # name, which dlltool writes from the same .def file. It names members and
  # symbols after the output path, which is given relative to its folder so
  # that the library is the same in every build folder.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --dllname ${target}.dll --kill-at
            --output-lib $<TARGET_LINKER_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:${target}>
    VERBATIM)

  # The same import table for MSVC-style linkers, TallidorUSB.lib.
  if(TD_LLVM_DLLTOOL AND TD_LLD_LINK AND TD_LLVM_LIB)
    set(msvc_lib ${CMAKE_CURRENT_BINARY_DIR}/${target}.lib)
    set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/msvc_import_library.cmake)
    add_custom_command(OUTPUT ${msvc_lib}
      COMMAND ${CMAKE_COMMAND} -DDEF=${def} -DDLL=${target}.dll -DMACHINE=${TD_WINDOWS_ARCH} -DOUTPUT=${msvc_lib}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/${target}-msvc-lib -DDLLTOOL=${TD_LLVM_DLLTOOL}
              -DLLD_LINK=${TD_LLD_LINK} -DLIB_TOOL=${TD_LLVM_LIB} -P ${script}
      DEPENDS ${def} ${script}
      COMMENT "MSVC import library ${target}.lib"
      VERBATIM)
    add_custom_target(${target}_msvc_import_library ALL DEPENDS ${msvc_lib})
    add_dependencies(${target}_msvc_import_library ${target})  # which writes a generated .def first
    install(FILES ${msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  else()
    message(STATUS "${target}: no MSVC import library without llvm-dlltool, lld-link and llvm-lib")
  endif()
  install(FILES ${def} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME ${target}.def COMPONENT Development)
endfunction()
