# Builds the .deb with CPack into WORK_DIR and looks inside: the library
# with its SONAME link, the udev rule, and a pkg-config file for /usr.

include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(config_args)
if(CONFIG)
  set(config_args -C ${CONFIG})
endif()
run(${CPACK_COMMAND} -G DEB -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake ${config_args})
file(GLOB packages ${WORK_DIR}/*.deb)
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${WORK_DIR}, found: ${packages}")
endif()

run(dpkg-deb -x ${packages} ${WORK_DIR}/root)
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(root ${WORK_DIR}/root/usr)
foreach(expected
    ${root}/include/tallidor_usb.h
    ${root}/lib/udev/rules.d/70-tallidor-usb.rules
    ${root}/${LIBDIR}/libTallidorUSB.so.${major}
    ${root}/${LIBDIR}/cmake/TallidorUSB/TallidorUSBConfig.cmake
    ${root}/${LIBDIR}/pkgconfig/tallidorusb.pc)
  if(NOT EXISTS ${expected})
    message(FATAL_ERROR "not in the package: ${expected}")
  endif()
endforeach()
file(STRINGS ${root}/${LIBDIR}/pkgconfig/tallidorusb.pc prefix_line REGEX "^prefix=")
if(NOT prefix_line STREQUAL "prefix=/usr")
  message(FATAL_ERROR "the packaged pkg-config file has ${prefix_line}")
endif()
