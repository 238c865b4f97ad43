# Run by cpack after it has written the zip (CPACK_POST_BUILD_SCRIPTS): writes
# it again from the same staged tree with its members in sorted order, so
# that the zip does not depend on the order in which a file system lists a
# folder. Every member keeps the time of SOURCE_DATE_EPOCH.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  get_filename_component(name ${package} NAME_WLE)
  set(staged ${CPACK_TOPLEVEL_DIRECTORY})
  if(NOT IS_DIRECTORY ${staged}/${name})
    message(FATAL_ERROR "the staged tree ${staged}/${name} of ${package} is missing")
  endif()
  file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE ${staged} ${staged}/${name}/*)
  list(SORT members)
  # string(TIMESTAMP) gives the time of SOURCE_DATE_EPOCH when it is set.
  string(TIMESTAMP mtime "%a, %d %b %Y %H:%M:%S GMT" UTC)
  execute_process(COMMAND ${CPACK_TD_CMAKE_COMMAND} -E tar cf ${package}.sorted --format=zip "--mtime=${mtime}" -- ${members}
    WORKING_DIRECTORY ${staged} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not write ${package} in sorted order")
  endif()
  file(RENAME ${package}.sorted ${package})
endforeach()
