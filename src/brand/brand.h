// Brand settings: every name, port and endpoint that makes one branded build
// differ from another, fixed at build time (cmake/brand.cmake). No other
// module spells these values. Ports are validated while the program starts:
// a build with a bad port refuses to run at all.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zol::brand {

extern const std::string_view Version;  // the build's version, not yet normalised
extern const std::string_view DisplayName;
extern const std::string_view ShortName;
extern const std::string_view CLIName;
extern const std::string_view EnvPrefix;
extern const std::string_view UAToken;
extern const std::string_view DefaultAPIBase;
extern const std::string_view DefaultSegPassport;
extern const std::string_view DefaultSegUser;
extern const std::string_view MixedPortS;
extern const std::string_view ControllerPortS;
extern const std::string_view RedirPortS;   // the gateway's redirect listener
extern const std::string_view TProxyPortS;  // the gateway's TPROXY listener
extern const std::string_view DefaultManifestURL;
extern const std::string_view CarrierTagsS;

// EnvPrefix + "_" + name.
std::string Env(std::string_view name);

int MixedPort();
int ControllerPort();
int RedirPort();
int TProxyPort();
bool CarrierTags();
// The client the end-to-end tests run: its test hooks (a faster clock) are
// honoured; every other build ignores them.
bool TestBuild();

// The validating port parser: a decimal number in 1..65535, nothing else.
// Fails with `brand.NAME is not a valid port: "VALUE"`.
Result<int> ParsePort(std::string_view name, std::string_view value);

}  // namespace zol::brand
