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
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
foreach(library TallidorUSB TallidorUSBSim)
  set(versioned_library ${prefix}/${LIBDIR}/lib${library}.so.${VERSION})
  foreach(expected ${versioned_library} ${prefix}/${LIBDIR}/lib${library}.so.${major} ${prefix}/${LIBDIR}/lib${library}.so)
    if(NOT EXISTS ${expected})
      message(FATAL_ERROR "not installed: ${expected}")
    endif()
  endforeach()
  run(readelf -d ${versioned_library})
  if(NOT run_output MATCHES "SONAME\\)[^\n]*\\[lib${library}\\.so\\.${major}\\]")
    message(FATAL_ERROR "the SONAME of ${versioned_library} is not lib${library}.so.${major}:\n${run_output}")
  endif()
endforeach()
foreach(expected
    ${prefix}/include/tallidor_usb.h
    ${prefix}/include/tallidor_usb_sim.h
    ${prefix}/${LIBDIR}/cmake/TallidorUSB/TallidorUSBConfig.cmake
    ${prefix}/${LIBDIR}/pkgconfig/tallidorusb.pc
    ${prefix}/${LIBDIR}/pkgconfig/tallidorusb-sim.pc
    ${prefix}/lib/udev/rules.d/70-tallidor-usb.rules)
  if(NOT EXISTS ${expected})
    message(FATAL_ERROR "not installed: ${expected}")
  endif()
endforeach()

set(flags)
if(SANITIZE)
  set(flags -DCMAKE_C_FLAGS=-fsanitize=${SANITIZE} -DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}
            -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE})
endif()

file(REAL_PATH ${prefix} real_prefix)
foreach(library real sim)
  foreach(mode cmake pkgconfig)
    set(build ${WORK_DIR}/consumer-${library}-${mode})
    run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER}
        -DCMAKE_BUILD_TYPE=Release -DCONSUMER_MODE=${mode} -DCONSUMER_LIBRARY=${library}
        -DCMAKE_PREFIX_PATH=${prefix} -DCONSUMER_PKG_CONFIG_DIR=${prefix}/${LIBDIR}/pkgconfig ${flags})
    run(${CMAKE_COMMAND} --build ${build})
    run(${build}/consumer)
    # The consumer must have loaded the installed library, not the build's.
    if(NOT run_output MATCHES "library: ${real_prefix}/")
      message(FATAL_ERROR "${library} ${mode} consumer did not run on the installed library:\n${run_output}")
    endif()
    if(library STREQUAL "sim" AND NOT run_output MATCHES "virtual readers: 1")
      message(FATAL_ERROR "${mode} consumer of the simulator found no virtual reader:\n${run_output}")
    endif()
    message(STATUS "${library} ${mode}: ${run_output}")
  endforeach()
endforeach()

# A C++17 program with the C++ wrapper: TallidorUSB::Cxx gives it C++20.
set(build ${WORK_DIR}/consumer-cxx)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR}/cxx -B ${build} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix} ${flags})
run(${CMAKE_COMMAND} --build ${build})
run(${build}/cxx_consumer)
if(NOT run_output MATCHES "library: ${real_prefix}/.*arrived: 4711\ndeparted: 4711")
  message(FATAL_ERROR "the C++ consumer did not see the virtual reader come and go:\n${run_output}")
endif()
message(STATUS "C++ consumer: ${run_output}")
