# The change log has an entry for the version being built, with its date.
#   cmake -DCHANGELOG=CHANGELOG.md -DVERSION=2.3.7 -P check_changelog.cmake
file(STRINGS ${CHANGELOG} headings REGEX "^## \\[")
string(REPLACE "." "\\." version_pattern "${VERSION}")
if(NOT headings MATCHES "## \\[${version_pattern}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]")
  message(FATAL_ERROR "${CHANGELOG} has no entry \"## [${VERSION}] - <date>\": ${headings}")
endif()
