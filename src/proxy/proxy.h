// The GNOME desktop proxy, pointed at the core's mixed port after a start
// and switched off when the core stops. Only through the `gsettings` tool,
// started with an argument vector (never a shell); when it is missing the
// feature is simply unavailable (ErrNoGsettings, which callers treat as a
// normal outcome).
#pragma once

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

}  // namespace zol::proxy
