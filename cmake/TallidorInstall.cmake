# Installation in five components, which are also the Debian packages:
#   Runtime      the library for real readers under its SONAME, the udev rule
#   Simulator    the simulator library under its SONAME
#   Development  both headers, the unversioned links (import libraries on
#                Windows), the CMake package, the pkg-config files
#   Tools        tdusb (its install rule is in tools/tdusb)
#   Daemon       tallidord and tallidord-sim, their man page, the systemd
#                units and the sysusers.d file (the rules are in daemon/ and
#                packaging/systemd/)
# On Windows the same rules fill the SDK zip (cmake/TallidorPackage.cmake).
#
# The reference manual, the guide and the guide's examples go with the
# development files: on Debian into the development package's own folder
# under /usr/share/doc, in the zip into doc/ and examples/.
set(TD_DEVELOPMENT_PACKAGE libtallidorusb-dev)
if(WIN32)
  set(TD_DOC_DIR doc)
  set(TD_EXAMPLES_DIR examples)
else()
  set(TD_DOC_DIR share/doc/${TD_DEVELOPMENT_PACKAGE})
  set(TD_EXAMPLES_DIR ${TD_DOC_DIR}/examples)
endif()
if(NOT TARGET TallidorUSB)
  return()
endif()

include(CMakePackageConfigHelpers)

set(TD_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed, relative to the prefix unless absolute")

# Debian installs shared libraries without the executable bits.
set(TD_LIBRARY_PERMISSIONS)
if(NOT WIN32)
  set(TD_LIBRARY_PERMISSIONS PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# find_package(TallidorUSB) gives TallidorUSB::TallidorUSB and, for tests
# without a reader, TallidorUSB::Simulator; TallidorUSB::Cxx, linked beside
# either, is the C++ wrapper's requirement: C++20 and nothing to link (the
# program chooses the library).
set_target_properties(TallidorUSBSim PROPERTIES EXPORT_NAME Simulator)
add_library(TallidorUSBCxx INTERFACE)
add_library(TallidorUSB::Cxx ALIAS TallidorUSBCxx)
target_compile_features(TallidorUSBCxx INTERFACE cxx_std_20)
target_include_directories(TallidorUSBCxx INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
set_target_properties(TallidorUSBCxx PROPERTIES EXPORT_NAME Cxx)
install(TARGETS TallidorUSBCxx EXPORT TallidorUSBTargets INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(library TallidorUSB TallidorUSBSim)
  if(library STREQUAL "TallidorUSB")
    set(component Runtime)
  else()
    set(component Simulator)
  endif()
  install(TARGETS ${library} EXPORT TallidorUSBTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component} NAMELINK_COMPONENT Development
            ${TD_LIBRARY_PERMISSIONS}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/include/tallidor_usb.h ${PROJECT_SOURCE_DIR}/include/tallidor_usb_sim.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# The examples the guide quotes, the simulator fixture they run with, and
# the CMake file and recipe (README.md) that build them from these files alone.
install(FILES
    ${PROJECT_SOURCE_DIR}/examples/README.md ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/examples/sim_fixture.cpp ${PROJECT_SOURCE_DIR}/examples/quickstart.c
    ${PROJECT_SOURCE_DIR}/examples/reader_info.c ${PROJECT_SOURCE_DIR}/examples/watch_keys.cpp
    ${PROJECT_SOURCE_DIR}/examples/firmware_update.c ${PROJECT_SOURCE_DIR}/examples/sim_test.c
    ${PROJECT_SOURCE_DIR}/examples/list_readers.c ${PROJECT_SOURCE_DIR}/examples/fleet_subscriber.py
  DESTINATION ${TD_EXAMPLES_DIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/examples/consumer/CMakeLists.txt DESTINATION ${TD_EXAMPLES_DIR}/consumer
  COMPONENT Development)

# On Windows each architecture's targets have a file of their own beside the
# other's, and the package's configuration picks the one of the program.
set(td_targets_file TallidorUSBTargets.cmake)
set(td_version_options)
if(WIN32)
  set(td_targets_file TallidorUSBTargets-${TD_WINDOWS_ARCH}.cmake)
  set(td_version_options ARCH_INDEPENDENT)
endif()
install(EXPORT TallidorUSBTargets NAMESPACE TallidorUSB:: DESTINATION ${TD_CMAKE_PACKAGE_DIR}
  FILE ${td_targets_file} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TallidorUSBConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TallidorUSBConfig.cmake
  INSTALL_DESTINATION ${TD_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TallidorUSBConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ${td_version_options})
install(FILES ${PROJECT_BINARY_DIR}/TallidorUSBConfig.cmake ${PROJECT_BINARY_DIR}/TallidorUSBConfigVersion.cmake
  DESTINATION ${TD_CMAKE_PACKAGE_DIR} COMPONENT Development)

if(WIN32)
  include(${PROJECT_SOURCE_DIR}/cmake/TallidorPackage.cmake)
  return()
endif()

# The pkg-config files name the prefix the tree is installed to, which is
# known only at install time (cmake --install --prefix, CPack's /usr), so they
# are written then, straight to their place.
foreach(module tallidorusb tallidorusb-sim)
  install(CODE "
    set(TD_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(TD_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(TD_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(td_pc_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${module}.pc\")
    message(STATUS \"Installing: \${td_pc_file}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/${module}.pc.in\" \"\${td_pc_file}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${td_pc_file}\")
  " COMPONENT Development)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-tallidor-usb.rules DESTINATION ${TD_UDEV_RULES_DIR}
  COMPONENT Runtime)

include(${PROJECT_SOURCE_DIR}/cmake/TallidorPackage.cmake)
