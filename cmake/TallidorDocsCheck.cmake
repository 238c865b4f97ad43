# Run by cpack once the files are staged, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS): the development files must hold the reference
# manual, the guide and the guide's examples, as the guide says. The manual
# is installed only once it has been built: build the target `docs` (it
# needs Doxygen) before cpack.
set(td_staged ${CPACK_TEMPORARY_DIRECTORY})
if(IS_DIRECTORY ${td_staged}/Development)  # one folder per component (the Debian packages)
  set(td_staged ${td_staged}/Development)
endif()
set(td_missing)
foreach(file ${CPACK_TD_DOC_DIR}/html/index.html ${CPACK_TD_DOC_DIR}/guide.md ${CPACK_TD_EXAMPLES_DIR}/README.md
        ${CPACK_TD_EXAMPLES_DIR}/CMakeLists.txt ${CPACK_TD_EXAMPLES_DIR}/sim_fixture.cpp)
  file(GLOB td_found ${td_staged}/${file} ${td_staged}/*/${file})  # under the prefix (usr/), if any
  if(NOT td_found)
    list(APPEND td_missing ${file})
  endif()
endforeach()
if(td_missing)
  list(JOIN td_missing ", " td_missing)
  message(FATAL_ERROR "the packages would lack ${td_missing}: build the target 'docs' (Doxygen) before cpack")
endif()
