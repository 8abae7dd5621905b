// How the program names itself: the cleaned version, the User-Agent sent with
// every request and printed by `version`, and the platform it runs on.
#pragma once

#include <string>
#include <string_view>

namespace zol::api {

// Recomputes UserAgent and AppVersion from the version. Called once at start.
void SetVersion(std::string_view v);
const std::string& UserAgent();
const std::string& AppVersion();

// The processor of this build: "x86_64", "aarch64", "armv7", "x86", ...
std::string_view ArchLabel();

// "OpenWrt", "Merlin" or "Linux"; evaluated on every call.
std::string PlatformName();
// "openwrt", "merlin" or "cli".
std::string DevicePlatform();

namespace testhooks {
// Prefix for the platform marker paths (/etc/openwrt_release, /koolshare, /proc/version).
void setPlatformRoot(std::string root);
}

}  // namespace zol::api
