# Installation of the library for real readers and its .deb: the library
# with a SONAME of its major version, the header, a CMake package with an
# imported target, a pkg-config file and, on Linux, the udev rule that lets
# the user at the seat and the group plugdev open the readers.
if(NOT TARGET TallidorUSB)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TD_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TallidorUSB)
set(TD_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed, relative to the prefix unless absolute")

if(NOT WIN32)
  set_target_properties(TallidorUSB PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
install(TARGETS TallidorUSB EXPORT TallidorUSBTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tallidor_usb.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT TallidorUSBTargets NAMESPACE TallidorUSB:: DESTINATION ${TD_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TallidorUSBConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TallidorUSBConfig.cmake
  INSTALL_DESTINATION ${TD_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TallidorUSBConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TallidorUSBConfig.cmake ${PROJECT_BINARY_DIR}/TallidorUSBConfigVersion.cmake
  DESTINATION ${TD_CMAKE_PACKAGE_DIR})

if(WIN32)
  return()
endif()

# The pkg-config file names the prefix the tree is installed to, which is
# known only at install time (cmake --install --prefix, CPack's /usr), so it
# is written then, straight to its place.
install(CODE "
  set(TD_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(TD_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(TD_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(td_pc_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/tallidorusb.pc\")
  message(STATUS \"Installing: \${td_pc_file}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tallidorusb.pc.in\" \"\${td_pc_file}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${td_pc_file}\")
")

install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-tallidor-usb.rules DESTINATION ${TD_UDEV_RULES_DIR})

# cpack -G DEB in the build directory makes the package.
set(CPACK_PACKAGE_NAME "tallidorusb")
set(CPACK_PACKAGE_VENDOR "TallidorUSB")
set(CPACK_PACKAGE_CONTACT "TallidorUSB developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Device access for Tallidor USB key readers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/deb/postinst)
find_program(TD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
