# Cross-builds for another Debian architecture, with the cross compilers
# and the target's libraries that Debian's multiarch packages install:
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DDEB_HOST_ARCH=i386
#
# DEB_HOST_ARCH is a Debian architecture (i386, s390x, arm64, armhf, ...),
# from the command line or the environment (dpkg-buildpackage exports it);
# dpkg-architecture turns it into the GNU type of the compilers
# (i686-linux-gnu-g++) and the multiarch directory of the libraries
# (/usr/lib/i386-linux-gnu).  Tests, and gtest_discover_tests listing
# them, run under qemu-user unless the build machine runs the target's
# programs itself (i386 on amd64, armhf or armel on arm64);
# VESK_CROSS_EMULATOR overrides the choice, empty for none.

if(NOT DEFINED DEB_HOST_ARCH)
  set(DEB_HOST_ARCH "$ENV{DEB_HOST_ARCH}")
endif()
if(NOT DEB_HOST_ARCH)
  message(FATAL_ERROR "debian-cross.cmake: set DEB_HOST_ARCH to a Debian architecture, e.g. -DDEB_HOST_ARCH=i386")
endif()
# try_compile runs this file again in projects of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEB_HOST_ARCH VESK_CROSS_EMULATOR)

function(_vesk_dpkg_arch out query)
  execute_process(COMMAND dpkg-architecture -a${DEB_HOST_ARCH} -q${query}
                  OUTPUT_VARIABLE value ERROR_VARIABLE error RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "debian-cross.cmake: dpkg-architecture -a${DEB_HOST_ARCH} -q${query}: ${error}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
_vesk_dpkg_arch(_vesk_gnu_type DEB_HOST_GNU_TYPE)
_vesk_dpkg_arch(_vesk_gnu_cpu DEB_HOST_GNU_CPU)
_vesk_dpkg_arch(_vesk_multiarch DEB_HOST_MULTIARCH)
_vesk_dpkg_arch(_vesk_build_arch DEB_BUILD_ARCH)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_vesk_gnu_cpu})
set(CMAKE_LIBRARY_ARCHITECTURE ${_vesk_multiarch})
# The cross compilers, or those given (clang, which is told the target).
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${_vesk_gnu_type}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${_vesk_gnu_type}-g++)
endif()
if(CMAKE_C_COMPILER MATCHES "clang")
  set(CMAKE_C_COMPILER_TARGET ${_vesk_gnu_type})
endif()
if(CMAKE_CXX_COMPILER MATCHES "clang")
  set(CMAKE_CXX_COMPILER_TARGET ${_vesk_gnu_type})
endif()

# The target's libraries and CMake packages are in the multiarch
# directories under /usr, its C library also under /usr/<GNU type>, and
# where CMAKE_FIND_ROOT_PATH names other trees, there; the build's programs
# (cmake, sh, dpkg-architecture) are the build machine's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_vesk_gnu_type})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkgconf's wrapper for the target where it is installed (pkgconf:ARCH),
# else pkg-config kept to the target's .pc files, unless the environment
# says where they are (PKG_CONFIG_LIBDIR).
find_program(PKG_CONFIG_EXECUTABLE ${_vesk_gnu_type}-pkg-config)
if(NOT PKG_CONFIG_EXECUTABLE)
  set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "pkg-config for the target" FORCE)
  if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
    set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_vesk_multiarch}/pkgconfig:/usr/share/pkgconfig")
  endif()
endif()

if(NOT DEFINED VESK_CROSS_EMULATOR)
  set(_vesk_native_pairs "amd64:i386" "arm64:armhf" "arm64:armel")
  # qemu names a few processors otherwise than GNU does.
  set(_vesk_qemu qemu-${_vesk_gnu_cpu}-static)
  if(_vesk_gnu_cpu MATCHES "^i.86$")
    set(_vesk_qemu qemu-i386-static)
  elseif(_vesk_gnu_cpu STREQUAL "powerpc64le")
    set(_vesk_qemu qemu-ppc64le-static)
  endif()
  file(GLOB _vesk_loader /usr/${_vesk_gnu_type}/lib/ld*.so.*)
  if("${_vesk_build_arch}:${DEB_HOST_ARCH}" IN_LIST _vesk_native_pairs)
    set(VESK_CROSS_EMULATOR "")
  elseif(EXISTS /usr/lib/${_vesk_multiarch}/libc.so.6 OR NOT _vesk_loader)
    # The target's C library from its multiarch package (libc6:ARCH), with
    # its loader where programs ask for it.
    set(VESK_CROSS_EMULATOR ${_vesk_qemu})
  else()
    # Only the cross compiler's C library: its loader is run as the
    # program.  qemu's -L would also find it, but makes "/" the C
    # library's directory for every call, and the library walks names
    # from "/".
    list(GET _vesk_loader 0 _vesk_loader)
    set(VESK_CROSS_EMULATOR ${_vesk_qemu} ${_vesk_loader} --library-path
        /usr/${_vesk_gnu_type}/lib:/usr/lib/${_vesk_multiarch})
  endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_CROSS_EMULATOR})
