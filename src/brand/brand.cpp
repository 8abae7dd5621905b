#include "brand/brand.h"
#include "brand/internal.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "brand_config.h"

namespace zol::brand {

const std::string_view Version = ZOL_BRAND_VERSION;
const std::string_view DisplayName = ZOL_BRAND_DISPLAY_NAME;
const std::string_view ShortName = ZOL_BRAND_SHORT_NAME;
const std::string_view CLIName = ZOL_BRAND_CLI_NAME;
const std::string_view EnvPrefix = ZOL_BRAND_ENV_PREFIX;
const std::string_view UAToken = ZOL_BRAND_UA_TOKEN;
const std::string_view DefaultAPIBase = ZOL_BRAND_DEFAULT_API_BASE;
const std::string_view DefaultSegPassport = ZOL_BRAND_DEFAULT_SEG_PASSPORT;
const std::string_view DefaultSegUser = ZOL_BRAND_DEFAULT_SEG_USER;
const std::string_view MixedPortS = ZOL_BRAND_MIXED_PORT;
const std::string_view ControllerPortS = ZOL_BRAND_CONTROLLER_PORT;
const std::string_view RedirPortS = ZOL_BRAND_REDIR_PORT;
const std::string_view TProxyPortS = ZOL_BRAND_TPROXY_PORT;
const std::string_view DefaultManifestURL = ZOL_BRAND_DEFAULT_MANIFEST_URL;
const std::string_view CarrierTagsS = ZOL_BRAND_CARRIER_TAGS;

std::string Env(std::string_view name) {
  std::string s(EnvPrefix);
  s += '_';
  s += name;
  return s;
}

Result<int> ParsePort(std::string_view name, std::string_view value) {
  int v = 0;
  const char* b = value.data();
  const char* e = b + value.size();
  // An optional sign is part of a decimal integer; "+80" and "-1" parse, and
  // the range check then decides.
  const char* digits = b;
  bool neg = false;
  if (digits != e && (*digits == '+' || *digits == '-')) neg = *digits++ == '-';
  auto r = std::from_chars(digits, e, v);
  // Reaching e rejects "80x", and digits != e rejects an empty text or a lone sign. "+80" gives
  // 80, "-1" fails on neg, and "65536" fails on the range.
  bool ok = digits != e && r.ec == std::errc() && r.ptr == e && !neg && v >= 1 && v <= 65535;
  if (!ok) return failf("brand.%s is not a valid port: %q", name, value);
  return v;
}

namespace {

int mustPort(std::string_view name, std::string_view value) {
  auto p = ParsePort(name, value);
  if (!p) {
    std::string line = p.error().message() + "\n";
    (void)!::write(2, line.data(), line.size());
    // Skips destructors and exit handlers, as statics of other source files may not be built yet.
    std::_Exit(2);
  }
  return *p;
}

// Evaluated while the program initialises, before any command runs.
const int mixedPort = mustPort("MixedPortS", MixedPortS);
const int controllerPort = mustPort("ControllerPortS", ControllerPortS);
const int redirPort = mustPort("RedirPortS", RedirPortS);
const int tproxyPort = mustPort("TProxyPortS", TProxyPortS);

}  // namespace

int MixedPort() { return mixedPort; }
int ControllerPort() { return controllerPort; }
int RedirPort() { return redirPort; }
int TProxyPort() { return tproxyPort; }
bool switchOn(std::string_view value) { return value == "1"; }
bool CarrierTags() { return switchOn(CarrierTagsS); }
bool TestBuild() { return switchOn(ZOL_BRAND_TEST_BUILD); }

}  // namespace zol::brand
