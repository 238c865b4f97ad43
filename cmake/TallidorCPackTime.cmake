# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): every archive
# member gets the time of the last commit, unless SOURCE_DATE_EPOCH is given.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${CPACK_TD_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE td_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE td_git_result ERROR_QUIET)
  if(td_git_result EQUAL 0 AND td_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${td_commit_time})
  endif()
endif()
