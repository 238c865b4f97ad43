# Helpers shared by the build files.

# The version text the library reports where the system has no version
# resource to read it from.
set(TD_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")

# Marks a target as part of the library: exports its TD_API symbols.
function(td_library_sources target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE TALLIDOR_USB_BUILDING TD_VERSION_TEXT="${TD_VERSION_TEXT}")
endfunction()
