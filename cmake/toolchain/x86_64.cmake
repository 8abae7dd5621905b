# Fully static x86_64 build with the native compiler (the desktop release).
set(ZOL_ARCH x86_64 CACHE STRING "target architecture")
set(ZOL_STATIC ON CACHE BOOL "link every program fully static")
