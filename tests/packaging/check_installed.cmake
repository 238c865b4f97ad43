# Installs the build into WORK_DIR/prefix and builds and runs the consumer
# against it in both ways. Any failure stops the script with an error.

include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

# What a developer expects to find in the tree.
file(GLOB versioned_library ${prefix}/${LIBDIR}/libTallidorUSB.so.*.*.*)
foreach(expected
    ${prefix}/include/tallidor_usb.h
    ${prefix}/${LIBDIR}/libTallidorUSB.so
    ${prefix}/${LIBDIR}/cmake/TallidorUSB/TallidorUSBConfig.cmake
    ${prefix}/${LIBDIR}/pkgconfig/tallidorusb.pc
    ${prefix}/lib/udev/rules.d/70-tallidor-usb.rules)
  if(NOT EXISTS ${expected})
    message(FATAL_ERROR "not installed: ${expected}")
  endif()
endforeach()
if(NOT versioned_library)
  message(FATAL_ERROR "no versioned library file in ${prefix}/${LIBDIR}")
endif()
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
run(readelf -d ${versioned_library})
if(NOT run_output MATCHES "SONAME\\)[^\n]*\\[libTallidorUSB\\.so\\.${major}\\]")
  message(FATAL_ERROR "the library's SONAME is not libTallidorUSB.so.${major}:\n${run_output}")
endif()

set(flags)
if(SANITIZE)
  set(flags -DCMAKE_C_FLAGS=-fsanitize=${SANITIZE} -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE})
endif()

foreach(mode cmake pkgconfig)
  set(build ${WORK_DIR}/consumer-${mode})
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER}
      -DCMAKE_BUILD_TYPE=Release -DCONSUMER_MODE=${mode} -DCMAKE_PREFIX_PATH=${prefix}
      -DCONSUMER_PKG_CONFIG_DIR=${prefix}/${LIBDIR}/pkgconfig ${flags})
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/consumer)
  # The consumer must have loaded the installed library, not the build's.
  file(REAL_PATH ${prefix} real_prefix)
  if(NOT run_output MATCHES "library: ${real_prefix}/")
    message(FATAL_ERROR "${mode} consumer did not run on the installed library:\n${run_output}")
  endif()
  message(STATUS "${mode}: ${run_output}")
endforeach()
