# Third-party libraries. Small libraries are linked statically where Debian
# ships an archive, so that a run of the client resolves few shared objects.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The target's label in file names and caches: x86_64, aarch64, armv7, mipsel.
if(NOT ZOL_ARCH)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
    set(zol_arch x86_64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(zol_arch aarch64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(zol_arch armv7)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
    set(zol_arch mipsel)
  else()
    message(FATAL_ERROR "unsupported processor ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(ZOL_ARCH ${zol_arch} CACHE STRING "target architecture: x86_64, aarch64, armv7, mipsel")
endif()

# A target whose libraries live in a sysroot of their own (cmake/toolchain/mipsel.cmake).
if(ZOL_SYSROOT)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/sysroot ${ZOL_ARCH} ${ZOL_SYSROOT} RESULT_VARIABLE zol_sysroot_rc)
  if(zol_sysroot_rc)
    message(FATAL_ERROR "unpacking the ${ZOL_ARCH} sysroot failed (scripts/sysroot ${ZOL_ARCH} ${ZOL_SYSROOT})")
  endif()
endif()

find_library(ZOL_RE2_A NAMES libre2.a re2 REQUIRED)
find_library(ZOL_YAML_A NAMES libyaml.a yaml REQUIRED)
find_library(ZOL_UTF8PROC_A NAMES libutf8proc.a utf8proc REQUIRED)
find_library(ZOL_CRYPTO_A NAMES libcrypto.a crypto REQUIRED)
find_path(ZOL_NLOHMANN_INC nlohmann/json.hpp REQUIRED)
find_path(ZOL_HTTPLIB_INC httplib.h)

add_library(zol_dep_re2 INTERFACE)
target_link_libraries(zol_dep_re2 INTERFACE ${ZOL_RE2_A} Threads::Threads)
add_library(zol_dep_yaml INTERFACE)
target_link_libraries(zol_dep_yaml INTERFACE ${ZOL_YAML_A})
add_library(zol_dep_utf8proc INTERFACE)
target_compile_definitions(zol_dep_utf8proc INTERFACE UTF8PROC_STATIC)
target_link_libraries(zol_dep_utf8proc INTERFACE ${ZOL_UTF8PROC_A})
add_library(zol_dep_json INTERFACE)
target_include_directories(zol_dep_json INTERFACE ${ZOL_NLOHMANN_INC})
# libcurl: a minimal static build (HTTP and HTTPS only, OpenSSL, zlib) made
# from Debian's curl source package by scripts/curl-minimal at configure time,
# once per architecture and compiler, and cached under ZOL_DEPS_DIR (the build
# tree of the default build, shared by the other build trees of this checkout).
# Each script prints the folder it left its result in.
#
# ZOL_SYSTEM_CURL links Debian's shared libcurl (libcurl4-openssl-dev) and
# OpenSSL instead, for a native build that must start quickly on a fresh
# machine (scripts/demo's build-demo): no source package, no libcurl build.
# The client sets the trusted roots (replacing Debian's built-in CA paths) and
# every option it relies on for each request itself (src/base/http.cpp), so
# both libraries behave alike for it; Debian's libcrypto reads OpenSSL's
# configuration file in either build, the minimal libcurl's refusal to load it
# changes nothing there.
option(ZOL_SYSTEM_CURL "link Debian's shared libcurl and OpenSSL instead of the minimal static libcurl" OFF)
if(ZOL_SYSTEM_CURL)
  if(ZOL_STATIC OR CMAKE_CROSSCOMPILING OR ZOL_SIZE)
    message(FATAL_ERROR "ZOL_SYSTEM_CURL is for native, shared, unsized builds only")
  endif()
  # libcrypto shared as well: libcurl's libssl must share it with the store.
  pkg_check_modules(ZOL_SYSTEM_CURL_PC REQUIRED IMPORTED_TARGET libcurl libcrypto)
  add_library(zol_dep_crypto INTERFACE)
  target_link_libraries(zol_dep_crypto INTERFACE PkgConfig::ZOL_SYSTEM_CURL_PC Threads::Threads)
  add_library(zol_dep_curl INTERFACE)
  target_link_libraries(zol_dep_curl INTERFACE PkgConfig::ZOL_SYSTEM_CURL_PC Threads::Threads)
else()
  find_library(ZOL_SSL_A NAMES libssl.a REQUIRED)
  find_library(ZOL_Z_A NAMES libz.a REQUIRED)
  set(ZOL_DEPS_DIR "${CMAKE_SOURCE_DIR}/build/deps" CACHE PATH "cache of libraries built from Debian's sources")
  # OpenSSL: Debian's, or with the size step "ssl" (release binaries) a trimmed
  # static build of the same release made by scripts/openssl-minimal at
  # configure time and cached under ZOL_DEPS_DIR; libcurl is then built against it.
  set(zol_ssl_a ${ZOL_SSL_A})
  set(zol_crypto_a ${ZOL_CRYPTO_A})
  set(zol_openssl_env "")
  add_library(zol_dep_crypto INTERFACE)
  if("ssl" IN_LIST ZOL_SIZE)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER}
              ${CMAKE_SOURCE_DIR}/scripts/openssl-minimal ${ZOL_ARCH} ${ZOL_DEPS_DIR}
      RESULT_VARIABLE zol_openssl_rc OUTPUT_VARIABLE zol_openssl_root OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(zol_openssl_rc OR NOT EXISTS "${zol_openssl_root}/lib/libssl.a")
      message(FATAL_ERROR "building the trimmed OpenSSL failed (scripts/openssl-minimal ${ZOL_ARCH} ${ZOL_DEPS_DIR})")
    endif()
    set(zol_ssl_a "${zol_openssl_root}/lib/libssl.a")
    set(zol_crypto_a "${zol_openssl_root}/lib/libcrypto.a")
    set(zol_openssl_env "ZOL_OPENSSL=${zol_openssl_root}")
    # Its headers come before the system's, for the client's code and libcurl's.
    target_include_directories(zol_dep_crypto BEFORE INTERFACE ${zol_openssl_root}/include)
  endif()
  target_link_libraries(zol_dep_crypto INTERFACE ${zol_crypto_a} ${CMAKE_DL_LIBS} Threads::Threads)
  set(ZOL_CURL_ROOT "" CACHE PATH "a prebuilt minimal libcurl (include/, lib/libcurl.a); empty: build it")
  set(zol_curl_root "${ZOL_CURL_ROOT}")
  if(NOT zol_curl_root)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} ZOL_SYSROOT=${ZOL_SYSROOT} ${zol_openssl_env}
              ${CMAKE_SOURCE_DIR}/scripts/curl-minimal ${ZOL_ARCH} ${ZOL_DEPS_DIR}
      RESULT_VARIABLE zol_curl_rc OUTPUT_VARIABLE zol_curl_root OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(zol_curl_rc OR NOT EXISTS "${zol_curl_root}/lib/libcurl.a")
      message(FATAL_ERROR "building the minimal libcurl failed (scripts/curl-minimal ${ZOL_ARCH} ${ZOL_DEPS_DIR})")
    endif()
  endif()
  add_library(zol_dep_curl INTERFACE)
  target_include_directories(zol_dep_curl INTERFACE ${zol_curl_root}/include)
  target_compile_definitions(zol_dep_curl INTERFACE CURL_STATICLIB)
  # libcrypto is named again after libssl: static libraries resolve left to right.
  target_link_libraries(zol_dep_curl INTERFACE ${zol_curl_root}/lib/libcurl.a ${zol_ssl_a} zol_dep_crypto ${zol_crypto_a} ${ZOL_Z_A}
                        ${CMAKE_DL_LIBS} Threads::Threads)
endif()
# cpp-httplib, for the test stand-ins only: Debian ships it as a shared
# library built with TLS, zlib and brotli, which the client must not pay for
# at every start. The client's own loopback HTTP is src/base/loophttp.
if(NOT ZOL_STATIC AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(ZOL_HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
endif()
if(ZOL_HTTPLIB_FOUND)
  add_library(zol_dep_httplib INTERFACE)
  target_link_libraries(zol_dep_httplib INTERFACE PkgConfig::ZOL_HTTPLIB Threads::Threads)
endif()
