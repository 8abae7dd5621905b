# Fully static mipsel build with Debian's cross compiler (mipsel-linux-gnu-g++)
# and the target's -dev packages in a sysroot (below; scripts/setup-cross
# mipsel first). Programs built for tests run under qemu-mipsel-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel-static)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ZOL_ARCH mipsel CACHE STRING "target architecture")
set(ZOL_STATIC ON CACHE BOOL "link every program fully static")
# 32-bit MIPS has no native 64-bit atomics: libatomic provides them.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
# mipsel's -dev packages cannot be installed beside the build machine's
# (bookworm-security builds none for it): they are unpacked into a sysroot
# of their own in the build tree by scripts/sysroot (see cmake/deps.cmake).
get_filename_component(zol_sysroot "${CMAKE_CURRENT_LIST_DIR}/../../build/deps/sysroot-mipsel" ABSOLUTE)
set(ZOL_SYSROOT "${zol_sysroot}" CACHE PATH "target libraries")
set(CMAKE_FIND_ROOT_PATH "${ZOL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# 64-bit file offsets and time_t, as for armv7.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -isystem ${ZOL_SYSROOT}/usr/include/mipsel-linux-gnu -isystem ${ZOL_SYSROOT}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
set(ENV{PKG_CONFIG_LIBDIR} "${ZOL_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${ZOL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZOL_SYSROOT}")
