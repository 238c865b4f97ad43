# Read by ctest before it runs any test: the library's own environment
# variables (TALLIDOR_USB_*) of the shell that runs ctest are cleared, so a
# developer's setting (a daemon mode, a debug file) reaches no test. A test
# that needs one sets it itself (its ENVIRONMENT property).
execute_process(COMMAND env OUTPUT_VARIABLE td_environment)
string(REGEX MATCHALL "(^|\n)TALLIDOR_USB_[A-Za-z0-9_]*=" td_names "${td_environment}")
foreach(td_name ${td_names})
  string(REGEX REPLACE "^\n?(TALLIDOR_USB_[A-Za-z0-9_]*)=$" "\\1" td_name "${td_name}")
  unset(ENV{${td_name}})
endforeach()
