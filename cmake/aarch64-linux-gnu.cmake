# 64-bit ARM Linux from a Debian host, with g++-aarch64-linux-gnu; the
# programs run under qemu-user, which finds the target's C library and
# loader in Debian's cross folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
# GCC notes (-Wpsabi) that a pair of doubles is passed as GCC 10.1 and later
# pass it, which matters only to code mixed with an older compiler's; all of
# this is built by one.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
