// The GNOME desktop proxy, pointed at the core's mixed port after a start
// and switched off when the core stops. Only through the `gsettings` tool,
// started with an argument vector (never a shell); when it is missing the
// feature is simply unavailable (ErrNoGsettings, which callers treat as a
// normal outcome).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zol::proxy {

extern const Error ErrNoGsettings;  // "gsettings not available"

// "gsettings" is on PATH.
bool Available();
// Writes host and port for http, https and socks, then use-same-proxy,
// ignore-hosts and finally mode 'manual', stopping at the first failure
// ("gsettings SET SCHEMA KEY: OUTPUT").
Result<void> Set(std::string_view host, int port);
// Switches the mode to 'none'; host and port settings stay.
Result<void> Unset();

// The settings Set changes, read before it runs so that they can be given
// back: key ("mode", "use-same-proxy", "ignore-hosts", "autoconfig-url",
// "http.host", "http.port", "https.host", ..., "socks.port") to the value as
// gsettings prints it, which gsettings accepts back as it stands.
using Settings = std::map<std::string, std::string>;

// Reads every key of Settings. Fails when one cannot be read (or reads as
// nothing), so a partial record is never taken for the user's settings.
Result<Settings> Snapshot();
// The desktop proxy points at host:port: mode 'manual' and the http host and
// port are ours.
bool PointsAt(const Settings& current, std::string_view host, int port);
// Writes every recorded key back, mode last. A failing write does not stop
// the others; the error lists every failure. Keys it does not know are skipped.
Result<void> Restore(const Settings& saved);

}  // namespace zol::proxy
