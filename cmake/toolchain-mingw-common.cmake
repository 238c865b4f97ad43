# What the two mingw-w64 toolchains share (toolchain-mingw32.cmake for 32-bit
# Windows, toolchain-mingw64.cmake for 64-bit); they set the processor, the
# compilers' triple and the wine prefix's architecture first.
# The -posix compilers give std::thread and std::mutex (winpthreads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${TD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TD_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${TD_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${TD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthreads go into each binary, so the DLLs and the
# test programs import only DLLs of the system. No time stamp goes into the
# PE headers, so that two builds of a commit give the same files; Release
# binaries carry no symbols and no debug sections.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
  set(CMAKE_${kind}_LINKER_FLAGS_RELEASE_INIT "-s")
endforeach()

# Windows finds a program's DLLs beside it: programs and DLLs share one folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Programs built here (tests, examples) run under wine, in a prefix of the
# build's architecture.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env TD_WINE_ARCH=${TD_WINE_ARCH} ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
