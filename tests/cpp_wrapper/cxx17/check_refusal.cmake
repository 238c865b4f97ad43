# Compiles CLIENT with COMPILER as C++20, which must pass, and as C++17, which
# must fail with exactly one error: the wrapper's own line naming C++20.

function(compile standard)
  execute_process(COMMAND ${COMPILER} -std=${standard} -fsyntax-only -I${INCLUDE_DIR} ${CLIENT}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(result ${result} PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
endfunction()

compile(c++20)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the client does not compile as C++20:\n${output}")
endif()

compile(c++17)
if(result EQUAL 0)
  message(FATAL_ERROR "the client compiled as C++17")
endif()
string(REGEX MATCHALL "[^\n]*error[^\n]*" errors "${output}")
# GCC quotes the offending line below its message; only messages count.
list(FILTER errors INCLUDE REGEX ": (fatal )?error: ")
list(LENGTH errors count)
if(NOT count EQUAL 1 OR NOT errors MATCHES "tallidor_usb\\.hpp:[0-9]+:[0-9]+: error: .*needs C\\+\\+20")
  message(FATAL_ERROR "expected one error, the wrapper's, from a C++17 compile; got ${count}:\n${output}")
endif()
message(STATUS "C++17: ${errors}")
