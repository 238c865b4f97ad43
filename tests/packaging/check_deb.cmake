# Builds the reference manual and the Debian packages with CPack into
# WORK_DIR and looks inside each: its files, its documentation, its
# dependencies, pkg-config files for /usr.

include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(config_args)
if(CONFIG)
  set(config_args -C ${CONFIG})
endif()
run(${CMAKE_COMMAND} --build ${BUILD_DIR} --target docs)  # the packages hold the manual
run(${CPACK_COMMAND} -G DEB -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake ${config_args})

string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(lib usr/${LIBDIR})
# package | files it must hold | what it must depend on
set(packages libtallidorusb2 libtallidorusbsim2 libtallidorusb-dev)
set(libtallidorusb2_files ${lib}/libTallidorUSB.so.${major} ${lib}/libTallidorUSB.so.${VERSION}
                          usr/lib/udev/rules.d/70-tallidor-usb.rules)
set(libtallidorusb2_depends "libc6")
set(libtallidorusbsim2_files ${lib}/libTallidorUSBSim.so.${major} ${lib}/libTallidorUSBSim.so.${VERSION})
set(libtallidorusbsim2_depends "libc6")
set(doc usr/share/doc/libtallidorusb-dev)
set(libtallidorusb-dev_files usr/include/tallidor_usb.h usr/include/tallidor_usb_sim.h usr/include/tallidor_usb.hpp
    ${lib}/libTallidorUSB.so ${lib}/libTallidorUSBSim.so ${lib}/cmake/TallidorUSB/TallidorUSBConfig.cmake
    ${lib}/pkgconfig/tallidorusb.pc ${lib}/pkgconfig/tallidorusb-sim.pc
    ${doc}/html/index.html ${doc}/guide.md ${doc}/examples/README.md ${doc}/examples/CMakeLists.txt
    ${doc}/examples/sim_fixture.cpp ${doc}/examples/quickstart.c ${doc}/examples/consumer/CMakeLists.txt)
set(libtallidorusb-dev_depends "libtallidorusb2 (=" "libtallidorusbsim2 (=")
if(WITH_TOOL)
  list(APPEND packages tallidorusb-tools)
  set(tallidorusb-tools_files usr/bin/tdusb)
  set(tallidorusb-tools_depends "libtallidorusb2" "libtallidorusbsim2" "libfmt")
endif()
if(WITH_DAEMON)
  list(APPEND packages tallidord)
  set(tallidord_files usr/sbin/tallidord usr/sbin/tallidord-sim usr/lib/systemd/system/tallidord.service
      usr/lib/systemd/system/tallidord.socket usr/lib/sysusers.d/tallidord.conf)
  set(tallidord_depends "libtallidorusb2 (=" "adduser")
endif()

file(GLOB built RELATIVE ${WORK_DIR} ${WORK_DIR}/*.deb)
list(LENGTH built count)
list(LENGTH packages expected_count)
if(NOT count EQUAL expected_count)
  message(FATAL_ERROR "expected the packages ${packages} in ${WORK_DIR}, found: ${built}")
endif()

foreach(package ${packages})
  file(GLOB deb ${WORK_DIR}/${package}_${VERSION}-*.deb)
  if(NOT deb)
    message(FATAL_ERROR "no package ${package}: ${built}")
  endif()
  set(root ${WORK_DIR}/${package})
  run(dpkg-deb -x ${deb} ${root})
  foreach(file ${${package}_files} usr/share/doc/${package}/copyright usr/share/doc/${package}/changelog.Debian.gz)
    if(NOT EXISTS ${root}/${file} AND NOT IS_SYMLINK ${root}/${file})
      message(FATAL_ERROR "not in ${package}: ${file}")
    endif()
  endforeach()
  run(dpkg-deb -f ${deb} Depends)
  foreach(dependency ${${package}_depends})
    string(FIND "${run_output}" "${dependency}" found)
    if(found LESS 0)
      message(FATAL_ERROR "${package} does not depend on ${dependency}: ${run_output}")
    endif()
  endforeach()
endforeach()

foreach(module tallidorusb tallidorusb-sim)
  file(STRINGS ${WORK_DIR}/libtallidorusb-dev/${lib}/pkgconfig/${module}.pc prefix_line REGEX "^prefix=")
  if(NOT prefix_line STREQUAL "prefix=/usr")
    message(FATAL_ERROR "the packaged ${module}.pc has ${prefix_line}")
  endif()
endforeach()
