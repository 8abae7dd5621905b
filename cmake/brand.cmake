# Brand settings: every name, port and endpoint that differs between branded
# builds. Set them with -D at configure time; they land in generated/brand_config.h.
set(ZOL_VERSION "1.0.18" CACHE STRING "program version")
set(ZOL_DISPLAY_NAME "Z-OL" CACHE STRING "service display name")
set(ZOL_SHORT_NAME "zol" CACHE STRING "lower-case short name")
set(ZOL_CLI_NAME "zol-cli" CACHE STRING "executable name")
set(ZOL_ENV_PREFIX "ZOL" CACHE STRING "environment variable prefix")
set(ZOL_UA_TOKEN "ZolClientFor" CACHE STRING "first token of the User-Agent")
set(ZOL_DEFAULT_API_BASE "https://api.zol.example" CACHE STRING "built-in service API base")
set(ZOL_DEFAULT_SEG_PASSPORT "portal" CACHE STRING "path segment of the sign-in endpoints")
set(ZOL_DEFAULT_SEG_USER "access" CACHE STRING "path segment of the account endpoints")
set(ZOL_MIXED_PORT "7689" CACHE STRING "core mixed listener port")
set(ZOL_CONTROLLER_PORT "9689" CACHE STRING "core controller port")
set(ZOL_REDIR_PORT "7892" CACHE STRING "core redirect listener port of the router gateway")
set(ZOL_TPROXY_PORT "7893" CACHE STRING "core TPROXY listener port of the router gateway")
set(ZOL_DEFAULT_MANIFEST_URL "https://dl.zol.example/version.json" CACHE STRING "built-in update manifest")
set(ZOL_CARRIER_TAGS "0" CACHE STRING "1 when the service adds operator tags on request")
# The ports of the client the tests run (the product keeps the two above), so
# that the tests pass beside a real installation holding the product's ports.
set(ZOL_TEST_MIXED_PORT "17689" CACHE STRING "core mixed listener port of the client under test")
set(ZOL_TEST_CONTROLLER_PORT "19689" CACHE STRING "core controller port of the client under test")

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/brand/brand_config.h.in ${CMAKE_BINARY_DIR}/generated/brand_config.h @ONLY)
