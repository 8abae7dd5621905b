# Fully static armv7 build with Debian's cross compiler (arm-linux-gnueabihf-g++) and the
# target's multiarch -dev packages (scripts/setup-cross armv7). Programs built
# for tests run under qemu-arm-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ZOL_ARCH armv7 CACHE STRING "target architecture")
set(ZOL_STATIC ON CACHE BOOL "link every program fully static")
# 64-bit file offsets and inode numbers (readdir and stat otherwise fail with
# EOVERFLOW on large file systems, such as under a 64-bit kernel) and a 64-bit
# time_t (dates after 2038). GCC notes an ABI change of GCC 7.1 at every
# std::initializer_list argument; everything here is built by one compiler.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")
