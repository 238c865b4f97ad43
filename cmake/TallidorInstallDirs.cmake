# Where the install rules put things, decided before any of them runs.
#   Debian: the multiarch library folder under every prefix, where dpkg, the
#           dynamic linker and pkg-config of Debian systems look.
#   Windows: the SDK holds both architectures side by side, programs and DLLs
#           in bin/x86 or bin/x64, import libraries and .def files in lib/x86
#           or lib/x64; one CMake package in lib/cmake/TallidorUSB serves both
#           (TallidorPackage.cmake joins the two builds into one zip).
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(TD_WINDOWS_ARCH x64)
  else()
    set(TD_WINDOWS_ARCH x86)
  endif()
  set(CMAKE_INSTALL_BINDIR bin/${TD_WINDOWS_ARCH} CACHE PATH "User executables (BINDIR)")
  set(CMAKE_INSTALL_LIBDIR lib/${TD_WINDOWS_ARCH} CACHE PATH "Object code libraries (LIBDIR)")
  set(TD_CMAKE_PACKAGE_DIR lib/cmake/TallidorUSB)
elseif(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
if(NOT WIN32)
  set(TD_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TallidorUSB)
endif()
