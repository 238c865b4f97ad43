# Helpers shared by the build files.

# The version text the library reports where the system has no version
# resource to read it from.
set(TD_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")

# Marks a target as part of the library: exports its TD_API symbols. Its
# include directories are its layer's (TallidorLayers.cmake).
function(td_library_sources target)
  target_compile_definitions(${target} PRIVATE TALLIDOR_USB_BUILDING TD_VERSION_TEXT="${TD_VERSION_TEXT}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
    # Unique symbols would keep the shared object loaded after its last
    # dlclose; a host that unloads the library must get its unload.
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()

# The binary interface of an ELF library: the SONAME of the interface's
# major version, and the exports of its interface and nothing else (no C++
# template or type-information symbols), every name in one version node. The
# patterns name the exported C functions.
function(td_elf_interface target)
  if(WIN32 OR APPLE)
    return()
  endif()
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  list(JOIN ARGN ";\n    " globals)
  set(node TALLIDORUSB_${PROJECT_VERSION_MAJOR})
  file(CONFIGURE OUTPUT ${map} CONTENT "${node} {\n  global:\n    ${globals};\n  local:\n    *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()
