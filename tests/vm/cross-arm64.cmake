# Builds for arm64 on this machine, against an arm64 Debian root as the
# sysroot (its libraries and headers): cmake -DCMAKE_TOOLCHAIN_FILE=this
# -DRELEASE_ROOT=<root>, with pkg-config pointed into the root by
# PKG_CONFIG_SYSROOT_DIR and PKG_CONFIG_LIBDIR. The cross compiler is Debian's for the same
# release, so the code is what the root's own compiler would make.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_SYSROOT ${RELEASE_ROOT})
set(CMAKE_FIND_ROOT_PATH ${RELEASE_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
