# The version has one source, the macros of include/tallidor_usb.h: the
# project version, the version text the library reports, the SONAMEs, the
# version resources and the packages all come from there. Included before
# project(); sets TD_HEADER_VERSION.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/tallidor_usb.h td_version_lines
     REGEX "^#define TD_VERSION_[A-Z]+ ")
set(td_version_parts)
foreach(part MAJOR MINOR PATCH)
  if(NOT td_version_lines MATCHES "#define TD_VERSION_${part} ([0-9]+)")
    message(FATAL_ERROR "include/tallidor_usb.h defines no number TD_VERSION_${part}")
  endif()
  list(APPEND td_version_parts ${CMAKE_MATCH_1})
endforeach()
list(JOIN td_version_parts "." TD_HEADER_VERSION)
if(NOT td_version_lines MATCHES "#define TD_VERSION_STRING \"([^\"]*)\"" OR NOT CMAKE_MATCH_1 STREQUAL TD_HEADER_VERSION)
  message(FATAL_ERROR "TD_VERSION_STRING in include/tallidor_usb.h is not \"${TD_HEADER_VERSION}\"")
endif()
