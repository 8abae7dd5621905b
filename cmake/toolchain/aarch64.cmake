# Fully static aarch64 build with Debian's cross compiler (aarch64-linux-gnu-g++) and the
# target's multiarch -dev packages (scripts/setup-cross aarch64). Programs built
# for tests run under qemu-aarch64-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ZOL_ARCH aarch64 CACHE STRING "target architecture")
set(ZOL_STATIC ON CACHE BOOL "link every program fully static")
