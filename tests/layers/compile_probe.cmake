# Compiles SOURCE (one include of HEADER) with FLAGS and checks the outcome:
# EXPECTED "builds", or "fails" because HEADER is not found.
#   cmake -DCOMPILER=... -DFLAGS=... -DSOURCE=... -DHEADER=... -DEXPECTED=... -P compile_probe.cmake
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only ${flags} ${SOURCE}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECTED STREQUAL "builds")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${HEADER} should be reachable here:\n${output}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "${HEADER} compiled where its layer may not be used")
elseif(NOT output MATCHES "${HEADER}")
  message(FATAL_ERROR "failed for another reason than ${HEADER}:\n${output}")
endif()
