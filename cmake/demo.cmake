# Initial cache of the demo's build tree (scripts/demo: cmake -C cmake/demo.cmake),
# made for a quick first build on a fresh machine: Debian's shared libcurl
# instead of the minimal static one built from source, the client and the
# stand-ins without the tests (no test framework needed), and neither
# optimisation nor debug information (together about half the compile time of
# -O2 -g).
set(CMAKE_BUILD_TYPE Debug CACHE STRING "")
set(CMAKE_C_FLAGS_DEBUG "-O0" CACHE STRING "")
set(CMAKE_CXX_FLAGS_DEBUG "-O0" CACHE STRING "")
set(ZOL_TESTS OFF CACHE BOOL "")
set(ZOL_STANDINS_ONLY ON CACHE BOOL "")
set(ZOL_SYSTEM_CURL ON CACHE BOOL "")
