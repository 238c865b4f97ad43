# tallidord.exe and tallidord-sim.exe: the daemon for Windows, cross-built
# with mingw as the DLL is. The protocol's part is the Linux daemon's; the
# transport is a named pipe served from one completion port
# (pipe_event_loop), and the process frame a console program or a service
# (windows_main, windows_service). No MQTT publisher: the Windows daemon
# refuses --mqtt.
find_package(Threads REQUIRED)

add_library(tallidord_parts STATIC
  daemon_options.cpp
  diagnostics.cpp
  pipe_event_loop.cpp
  pipe_security.cpp
  windows_service.cpp)
target_include_directories(tallidord_parts PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tools/common)
target_compile_definitions(tallidord_parts PRIVATE TALLIDORD_VERSION="${PROJECT_VERSION}"
  # The library's functions are linked in, not imported from its DLL.
  PUBLIC TALLIDOR_USB_STATIC)
target_link_libraries(tallidord_parts PRIVATE td_tool_common PUBLIC Threads::Threads advapi32)
td_use_host_headers(tallidord_parts)

add_library(tallidord_serve STATIC
  holder_rule.cpp
  loop_wake_win32.cpp
  loop_work.cpp
  protocol_handler.cpp
  reader_calls.cpp)
td_layer_include_directories(tallidord_serve daemon PUBLIC)
target_compile_definitions(tallidord_serve PRIVATE TALLIDORD_VERSION="${PROJECT_VERSION}")
target_link_libraries(tallidord_serve PUBLIC tallidord_parts Threads::Threads)
td_use_host_headers(tallidord_serve)

add_executable(tallidord windows_main.cpp real_readers_win32.cpp)
target_link_libraries(tallidord PRIVATE tallidord_serve
  $<TARGET_OBJECTS:td_core> $<TARGET_OBJECTS:td_protocol> $<TARGET_OBJECTS:td_system>
  $<TARGET_OBJECTS:td_platform_real>)
td_use_host_headers(tallidord)

set(TDUSB_DIR ${PROJECT_SOURCE_DIR}/tools/tdusb)
add_executable(tallidord-sim windows_main.cpp sim_readers.cpp
  ${TDUSB_DIR}/sim_setup.cpp ${TDUSB_DIR}/data_files.cpp ${TDUSB_DIR}/library_loader.cpp)
target_include_directories(tallidord-sim PRIVATE ${TDUSB_DIR})
target_link_libraries(tallidord-sim PRIVATE tallidord_serve
  $<TARGET_OBJECTS:td_core> $<TARGET_OBJECTS:td_protocol> $<TARGET_OBJECTS:td_system>
  $<TARGET_OBJECTS:td_platform_sim> $<TARGET_OBJECTS:td_reader_model> $<TARGET_OBJECTS:td_api_sim>)
td_use_host_headers(tallidord-sim)
add_dependencies(tallidord tallidord-sim)

# One daemon serves a machine's programs of both bitnesses: the SDK holds the
# 32-bit one (bin/x86); a 64-bit build makes its own for its tests only.
if(TD_WINDOWS_ARCH STREQUAL "x86")
  install(TARGETS tallidord tallidord-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Daemon)
endif()
