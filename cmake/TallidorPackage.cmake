# What users download, made by CPack in the build directory:
#   Linux:   cpack -G DEB   four Debian packages, one per install component
#   Windows: cpack -G ZIP   TallidorUSB-<version>-win32.zip, the SDK
# CPack's configuration is written when CPack is included, and it must see
# every component; the install rules of the tool and of the bindings come
# from folders added after this file, so CPack is included at the end of the
# top directory.

set(TD_PACKAGE_MAINTAINER "The TallidorUSB authors <authors@tallidorusb.org>" CACHE STRING
    "Maintainer field of the Debian packages")
set(TD_PACKAGE_SUMMARY "Device access for Tallidor USB key readers")
# Archive members carry the time of the last commit (SOURCE_DATE_EPOCH) unless
# the caller gives one, so that two builds of a commit give the same files.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/TallidorCPackTime.cmake)
set(CPACK_TD_SOURCE_DIR ${PROJECT_SOURCE_DIR})
# What the guide says the packages hold; CPack stops when it is missing.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TallidorDocsCheck.cmake)
set(CPACK_TD_DOC_DIR ${TD_DOC_DIR})
set(CPACK_TD_EXAMPLES_DIR ${TD_EXAMPLES_DIR})

set(CPACK_PACKAGE_NAME tallidorusb)
set(CPACK_PACKAGE_VENDOR "The TallidorUSB authors")
set(CPACK_PACKAGE_CONTACT "${TD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # One zip with every component of both architectures:
  # TallidorUSB-2.3.7-win32/{bin/x86,bin/x64,include,lib/x86,lib/x64,...}. The
  # 32-bit build packs it, with the files of a 64-bit build of the same
  # sources installed beside its own.
  set(TD_SDK_X64_BUILD_DIR "" CACHE PATH
      "The 64-bit Windows build whose files the SDK zip of this 32-bit build holds in bin/x64 and lib/x64")
  if(TD_SDK_X64_BUILD_DIR)
    if(NOT TD_WINDOWS_ARCH STREQUAL "x86")
      message(FATAL_ERROR "TD_SDK_X64_BUILD_DIR is for the 32-bit build, which packs both architectures")
    endif()
    if(NOT EXISTS ${TD_SDK_X64_BUILD_DIR}/cmake_install.cmake)
      message(FATAL_ERROR "TD_SDK_X64_BUILD_DIR: ${TD_SDK_X64_BUILD_DIR} is not a configured build folder")
    endif()
    set(CPACK_INSTALL_CMAKE_PROJECTS
        "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/;${TD_SDK_X64_BUILD_DIR};${PROJECT_NAME};ALL;/")
  else()
    message(STATUS "The SDK zip of this build holds its own architecture only (${TD_WINDOWS_ARCH}); "
                   "TD_SDK_X64_BUILD_DIR names a 64-bit build to join")
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "TallidorUSB-${PROJECT_VERSION}-win32")
  find_program(TD_ZIP zip)
  if(TD_ZIP)
    set(CPACK_TD_ZIP ${TD_ZIP})
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TallidorSortedZip.cmake)
  else()
    message(STATUS "Without zip, cpack writes the zip's members in file-system order, with access times")
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION . COMPONENT Runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README-Windows.md DESTINATION . COMPONENT Runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/linked_host.c DESTINATION ${TD_EXAMPLES_DIR} COMPONENT Development)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL include CPack)
  return()
endif()

# ---- Debian packages ----------------------------------------------------------
set(TD_DEBIAN_REVISION 1)
set(TD_DEBIAN_VERSION ${PROJECT_VERSION}-${TD_DEBIAN_REVISION})
set(TD_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/deb)

# The packaging's own change log names the version it packages.
file(STRINGS ${TD_DEBIAN_DIR}/changelog td_changelog_head LIMIT_COUNT 1)
if(NOT td_changelog_head MATCHES "^tallidorusb \\(${PROJECT_VERSION}-${TD_DEBIAN_REVISION}\\) ")
  message(FATAL_ERROR "packaging/deb/changelog does not start with version ${TD_DEBIAN_VERSION}: ${td_changelog_head}")
endif()
set(TD_DEBIAN_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9 -n -c ${TD_DEBIAN_DIR}/changelog OUTPUT_FILE ${TD_DEBIAN_CHANGELOG_GZ}
                RESULT_VARIABLE td_gzip_result)
if(NOT td_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed on packaging/deb/changelog")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TD_DEBIAN_DIR}/changelog)

# td_debian_package(component name section depends summary description...)
function(td_debian_package component name section depends summary)
  string(TOUPPER ${component} var)
  list(JOIN ARGN "\n" description)
  set(CPACK_DEBIAN_${var}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${var}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${var}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${var}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  # The first line of the description is the synopsis. (CPack would put its
  # CPACK_PACKAGE_DESCRIPTION_SUMMARY in front of it, which is left unset.)
  # Debian's copyright file and change log, in the packages only.
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${doc} RENAME copyright
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${TD_DEBIAN_CHANGELOG_GZ} DESTINATION ${doc} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

set(td_common "TallidorUSB gives programs access to Tallidor readers of electronic memory"
              "keys over USB HID: discovery, the identity and memory pages of the key on a"
              "reader, key events, the reader's LED, settings and EEPROM, and firmware"
              "updates through its bootloader, as 41 C functions with fixed result codes.")
set(td_both_libraries "libtallidorusb2 (= ${TD_DEBIAN_VERSION}), libtallidorusbsim2 (= ${TD_DEBIAN_VERSION})")

td_debian_package(Runtime libtallidorusb2 libs "" "${TD_PACKAGE_SUMMARY}" ${td_common} "."
  "This package holds the library for real readers (Linux hidraw) and the udev"
  "rule that gives the user at the seat and the group plugdev access to them.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${TD_DEBIAN_DIR}/libtallidorusb2/postinst ${TD_DEBIAN_DIR}/libtallidorusb2/postrm ${TD_DEBIAN_DIR}/triggers)

td_debian_package(Simulator libtallidorusbsim2 libs "" "${TD_PACKAGE_SUMMARY} - simulator" ${td_common} "."
  "This package holds the same library over a simulated bus with virtual"
  "readers and keys, for testing programs without a reader.")
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_CONTROL_EXTRA ${TD_DEBIAN_DIR}/triggers)

td_debian_package(Development ${TD_DEVELOPMENT_PACKAGE} libdevel "${td_both_libraries}"
  "${TD_PACKAGE_SUMMARY} - development files" ${td_common} "."
  "This package holds the C headers and the C++ wrapper, the CMake package"
  "(TallidorUSB::TallidorUSB, TallidorUSB::Simulator, TallidorUSB::Cxx), the"
  "pkg-config files tallidorusb and tallidorusb-sim, the reference manual, the"
  "guide and the guide's examples.")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TD_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The packages, of the components that this build installs; the tool's and
# the daemon's only when they are built.
function(td_include_cpack)
  if(TARGET tdusb)
    td_debian_package(Tools tallidorusb-tools utils "${td_both_libraries}"
      "${TD_PACKAGE_SUMMARY} - command-line tool" ${td_common} "."
      "This package holds tdusb, which lists readers, reads and writes keys, watches"
      "key events, reads and writes the reader's EEPROM and updates its firmware,"
      "on a real reader or on a simulated one (tdusb --sim).")
  endif()
  if(TARGET tallidord)
    td_debian_package(Daemon tallidord admin "libtallidorusb2 (= ${TD_DEBIAN_VERSION}), adduser"
      "${TD_PACKAGE_SUMMARY} - reader daemon" ${td_common} "."
      "This package holds tallidord, which owns the machine's readers and serves"
      "them to several programs at once over a Unix socket (the library's daemon"
      "mode), its systemd socket and service units, its system user, and"
      "tallidord-sim, the same daemon with virtual readers (tallidord --sim).")
    set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
        ${TD_DEBIAN_DIR}/tallidord/postinst ${TD_DEBIAN_DIR}/tallidord/prerm ${TD_DEBIAN_DIR}/tallidord/postrm)
  endif()
  get_cmake_property(known COMPONENTS)
  set(CPACK_COMPONENTS_ALL)
  foreach(component Runtime Simulator Development Tools Daemon)
    if(component IN_LIST known)
      list(APPEND CPACK_COMPONENTS_ALL ${component})
    endif()
  endforeach()
  include(CPack)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL td_include_cpack)
