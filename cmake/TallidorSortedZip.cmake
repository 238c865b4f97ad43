# Run by cpack after it has written the zip (CPACK_POST_BUILD_SCRIPTS): writes
# it again from the same staged tree so that two builds of a commit give the
# same bytes: members in sorted order (not in the order a file system lists a
# folder), every member with the time of SOURCE_DATE_EPOCH (zip stores it in
# local time: build with the same TZ), and no Unix extra fields, which would
# carry access and change times.
string(TIMESTAMP epoch "%s" UTC)  # SOURCE_DATE_EPOCH when it is set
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
  list(JOIN members "\n" listing)
  file(WRITE ${package}.members "${listing}\n")
  file(REMOVE ${package}.sorted)
  execute_process(COMMAND touch -d @${epoch} ${members} WORKING_DIRECTORY ${staged} RESULT_VARIABLE touched)
  execute_process(COMMAND ${CPACK_TD_ZIP} -q -X -D -9 ${package}.sorted -@
    INPUT_FILE ${package}.members WORKING_DIRECTORY ${staged} RESULT_VARIABLE zipped)
  if(NOT touched EQUAL 0 OR NOT zipped EQUAL 0)
    message(FATAL_ERROR "could not write ${package} again in sorted order")
  endif()
  file(RENAME ${package}.sorted ${package})
  file(REMOVE ${package}.members)
endforeach()
