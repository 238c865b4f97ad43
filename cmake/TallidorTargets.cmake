# Helpers shared by the build files.

# The version text the library reports where the system has no version
# resource to read it from.
set(TD_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")

# Marks a target as part of the library: exports its TD_API symbols.
function(td_library_sources target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE TALLIDOR_USB_BUILDING TD_VERSION_TEXT="${TD_VERSION_TEXT}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
    # Unique symbols would keep the shared object loaded after its last
    # dlclose; a host that unloads the library must get its unload.
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()
