# The library's layers: one source list per layer, and the include roots
# that keep includes running downward. Used by src/, tests/, fuzz/ and
# bench/. Paths are relative to the project's root.
#
#   api      -> client, core, platform (the simulator's bus functions),
#               support; and the seam's one header of protocol (below)
#   client   -> core, protocol, platform, support (the daemon's client:
#               the library for real readers)
#   core     -> protocol, platform, support
#   platform -> protocol, support
#   protocol -> support
#   support  -> (nothing)
#
# Above core, beside api, the daemon (daemon/): it serves the readers
# through the seam and the core's frame and registry headers, and speaks the
# wire format of protocol/:
#
#   daemon   -> core, protocol, platform (named by core's headers), support
#
# Every include of the library's own headers names its layer first
# ("core/registry.h"). A layer's include root is a folder of the build tree
# that holds that layer alone, so a target whose include directories list
# only the roots of the layers it may use cannot find a header of any other.

set(TD_PROJECT_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

set(TD_SUPPORT_SOURCES)  # headers only
set(TD_PROTOCOL_SOURCES
  src/protocol/bootloader_frame.cpp
  src/protocol/daemon_wire.cpp
  src/protocol/key_reply.cpp
  src/protocol/utf16.cpp)
set(TD_PLATFORM_SIM_SOURCES
  src/platform/sim/sim_bus.cpp
  src/platform/sim/sim_device_io.cpp)
set(TD_PLATFORM_HIDRAW_SOURCES
  src/platform/hidraw/hidraw_device.cpp
  src/platform/hidraw/report_descriptor.cpp
  src/platform/hidraw/sysfs.cpp)
set(TD_PLATFORM_WIN32_SOURCES
  src/platform/win32/hid_enumeration.cpp
  src/platform/win32/hid_functions.cpp
  src/platform/win32/hid_transfer.cpp)
set(TD_SYSTEM_POSIX_SOURCES
  src/platform/system/io_failure.cpp
  src/platform/system/posix/posix_system.cpp)
set(TD_SYSTEM_WIN32_SOURCES
  src/platform/system/io_failure.cpp
  src/platform/system/win32/version_reader.cpp
  src/platform/system/win32/win32_system.cpp)
set(TD_CORE_SOURCES
  src/core/bootloader_channel.cpp
  src/core/bootloader_control.cpp
  src/core/call_frame.cpp
  src/core/channel.cpp
  src/core/connection.cpp
  src/core/device_record.cpp
  src/core/diagnostics.cpp
  src/core/discovery.cpp
  src/core/eeprom.cpp
  src/core/error_model.cpp
  src/core/event_mode.cpp
  src/core/event_watch.cpp
  src/core/geometry.cpp
  src/core/key_identity.cpp
  src/core/library_info.cpp
  src/core/lifecycle.cpp
  src/core/local_session.cpp
  src/core/maintenance.cpp
  src/core/pages.cpp
  src/core/program_memory.cpp
  src/core/reader_input.cpp
  src/core/registry.cpp
  src/core/serial_number.cpp
  src/core/settings.cpp)
# The choice of backend: the daemon's client, in the library for real
# readers (Linux and Windows); the simulator library is always direct. The
# connection's system part is one of the two streams.
set(TD_CLIENT_DAEMON_SOURCES
  src/client/daemon_choice.cpp
  src/client/daemon_link.cpp
  src/client/daemon_readers.cpp
  src/client/remote_session.cpp
  src/client/remote_watch.cpp)
set(TD_CLIENT_DAEMON_POSIX_SOURCES
  src/client/daemon_credentials.cpp
  src/client/unix_socket_stream.cpp)
set(TD_CLIENT_DAEMON_WIN32_SOURCES
  src/client/named_pipe_stream.cpp)
set(TD_CLIENT_DIRECT_SOURCES
  src/client/direct_choice.cpp)
set(TD_API_SOURCES
  src/api/bootloader_api.cpp
  src/api/key_api.cpp
  src/api/library_api.cpp
  src/api/reader_api.cpp
  src/api/registry_api.cpp)
# The simulator build's own exports, the simulated bus's functions.
set(TD_API_SIM_SOURCES
  src/api/simulator_api.cpp)
# The reader model of the simulator build (outside the layers: it uses
# support/ and the simulator header only).
set(TD_READER_MODEL_SOURCES
  sim/bootloader_frames.cpp
  sim/firmware_commands.cpp
  sim/reader_model.cpp
  sim/sim_reader.cpp)

# The system services of the operating system built for, and the device I/O
# of its real readers.
if(WIN32)
  set(TD_SYSTEM_SOURCES ${TD_SYSTEM_WIN32_SOURCES})
  set(TD_PLATFORM_REAL_SOURCES ${TD_PLATFORM_WIN32_SOURCES})
  list(APPEND TD_CLIENT_DAEMON_SOURCES ${TD_CLIENT_DAEMON_WIN32_SOURCES})
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(TD_SYSTEM_SOURCES ${TD_SYSTEM_POSIX_SOURCES})
  set(TD_PLATFORM_REAL_SOURCES ${TD_PLATFORM_HIDRAW_SOURCES})
  list(APPEND TD_CLIENT_DAEMON_SOURCES ${TD_CLIENT_DAEMON_POSIX_SOURCES})
else()
  message(FATAL_ERROR "no platform layer for ${CMAKE_SYSTEM_NAME}")
endif()

set(TD_LAYERS support protocol platform core client api)
set(TD_LAYER_USES_support support)
set(TD_LAYER_USES_protocol protocol support)
set(TD_LAYER_USES_platform platform protocol support)
set(TD_LAYER_USES_core core protocol platform support)
set(TD_LAYER_USES_client client core protocol platform support)
set(TD_LAYER_USES_api api client core platform support)
# Not a layer of the library: a user above core, with the roots it may use.
set(TD_LAYER_USES_daemon core protocol platform support)
set(TD_LAYER_USES_all ${TD_LAYERS})  # tests and benchmarks reach inside every layer

# The seam between api and the readers is declared in protocol/, where core
# and any other backend can implement it; api includes no header of
# protocol itself, but the backends' headers it includes name this one, so
# api's include directories hold it alone (layer_roots/seam/protocol/).
set(TD_SEAM_HEADERS src/protocol/reader_session.h)

# The absolute paths of a source list.
function(td_layer_paths out)
  set(paths)
  foreach(source ${ARGN})
    list(APPEND paths ${TD_PROJECT_ROOT}/${source})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# The include root of one layer: <build>/layer_roots/<layer>/<layer>, a link
# to src/<layer>.
function(td_layer_root layer out)
  set(root ${CMAKE_BINARY_DIR}/layer_roots/${layer})
  if(NOT EXISTS ${root}/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${TD_PROJECT_ROOT}/src/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# The root that holds the seam's headers alone: <build>/layer_roots/seam/protocol/<header>,
# each a link to its file.
function(td_seam_root out)
  set(root ${CMAKE_BINARY_DIR}/layer_roots/seam)
  foreach(header ${TD_SEAM_HEADERS})
    get_filename_component(name ${header} NAME)
    if(NOT EXISTS ${root}/protocol/${name})
      file(MAKE_DIRECTORY ${root}/protocol)
      file(CREATE_LINK ${TD_PROJECT_ROOT}/${header} ${root}/protocol/${name} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# The include roots of the layers that `layer` may use, in `out`.
function(td_layer_roots layer out)
  if(NOT DEFINED TD_LAYER_USES_${layer})
    message(FATAL_ERROR "unknown layer ${layer}")
  endif()
  set(roots)
  foreach(used ${TD_LAYER_USES_${layer}})
    td_layer_root(${used} root)
    list(APPEND roots ${root})
  endforeach()
  if(layer STREQUAL "api")
    td_seam_root(seam)
    list(APPEND roots ${seam})
  endif()
  set(${out} ${roots} PARENT_SCOPE)
endfunction()

# Gives `target` the public headers and the include roots of the layers that
# `layer` may use (`all` for tests and benchmarks), and nothing else; PRIVATE
# unless a scope follows.
function(td_layer_include_directories target layer)
  set(scope PRIVATE)
  if(ARGC GREATER 2)
    set(scope ${ARGV2})
  endif()
  td_layer_roots(${layer} roots)
  target_include_directories(${target} ${scope} ${TD_PROJECT_ROOT}/include ${roots})
endfunction()

# An object library of one layer, from a source list.
function(td_layer_library target layer)
  td_layer_paths(sources ${ARGN})
  add_library(${target} OBJECT ${sources})
  td_layer_include_directories(${target} ${layer})
endfunction()
