# Third-party libraries. Small libraries are linked statically where Debian
# ships an archive, so that a run of the client resolves few shared objects.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_library(ZOL_RE2_A NAMES libre2.a re2 REQUIRED)
find_library(ZOL_YAML_A NAMES libyaml.a yaml REQUIRED)
find_library(ZOL_UTF8PROC_A NAMES libutf8proc.a utf8proc REQUIRED)
find_library(ZOL_CRYPTO_A NAMES libcrypto.a crypto REQUIRED)
find_path(ZOL_NLOHMANN_INC nlohmann/json.hpp REQUIRED)
find_path(ZOL_CURL_INC curl/curl.h REQUIRED)
find_path(ZOL_HTTPLIB_INC httplib.h)

add_library(zol_dep_re2 INTERFACE)
target_link_libraries(zol_dep_re2 INTERFACE ${ZOL_RE2_A} Threads::Threads)
add_library(zol_dep_yaml INTERFACE)
target_link_libraries(zol_dep_yaml INTERFACE ${ZOL_YAML_A})
add_library(zol_dep_utf8proc INTERFACE)
target_compile_definitions(zol_dep_utf8proc INTERFACE UTF8PROC_STATIC)
target_link_libraries(zol_dep_utf8proc INTERFACE ${ZOL_UTF8PROC_A})
add_library(zol_dep_crypto INTERFACE)
target_link_libraries(zol_dep_crypto INTERFACE ${ZOL_CRYPTO_A} ${CMAKE_DL_LIBS} Threads::Threads)
add_library(zol_dep_json INTERFACE)
target_include_directories(zol_dep_json INTERFACE ${ZOL_NLOHMANN_INC})
# libcurl is opened at run time (dlopen) on the first request; only its header is needed here.
add_library(zol_dep_curl INTERFACE)
target_include_directories(zol_dep_curl INTERFACE ${ZOL_CURL_INC})
target_link_libraries(zol_dep_curl INTERFACE ${CMAKE_DL_LIBS})
# cpp-httplib, for the test stand-ins only: Debian ships it as a shared
# library built with TLS, zlib and brotli, which the client must not pay for
# at every start. The client's own loopback HTTP is src/base/loophttp.
pkg_check_modules(ZOL_HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
if(ZOL_HTTPLIB_FOUND)
  add_library(zol_dep_httplib INTERFACE)
  target_link_libraries(zol_dep_httplib INTERFACE PkgConfig::ZOL_HTTPLIB Threads::Threads)
endif()
