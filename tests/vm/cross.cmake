# Builds for another architecture on this machine, against a Debian root of
# that architecture as the sysroot (its libraries and headers):
#   cmake -DCMAKE_TOOLCHAIN_FILE=this -DCROSS_TRIPLET=<triplet> -DRELEASE_ROOT=<root>
# with pkg-config pointed into the root by PKG_CONFIG_SYSROOT_DIR and
# PKG_CONFIG_LIBDIR. The triplet is Debian's (aarch64-linux-gnu for arm64,
# arm-linux-gnueabihf for armhf), and so is the cross compiler, of the same
# release, so the code is what the root's own compiler would make.
set(CMAKE_SYSTEM_NAME Linux)
# CMake's compiler checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_TRIPLET RELEASE_ROOT)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${CROSS_TRIPLET})
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_SYSROOT ${RELEASE_ROOT})
set(CMAKE_FIND_ROOT_PATH ${RELEASE_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# GCC notes on 32-bit ARM that the passing of some standard-library types
# changed in GCC 7.1: it concerns linking with objects of older compilers,
# which nothing here does.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
endif()
