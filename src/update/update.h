// The version manifest and version ordering. The program never updates
// itself: it only tells whether a newer release exists and where to get it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zol::update {

// The result of a check that found a newer release.
struct Info {
  std::string Version;  // "version"
  std::string URL;      // "url", validated and in normal form
  std::string Notes;    // "notes", cleaned; omitted when empty
  bool Force = false;   // "force": the running version is below the supported minimum
};

// ZOL_UPDATE_URL when set, else the brand's default manifest address.
std::string ManifestURL();
// "openwrt", "merlin" or "linux".
std::string PlatformKey();
// The architecture key of this build in the manifest's "urls" map.
std::string ArchKey();

// Fetches the manifest (15 s limit besides ctx) and evaluates it for this
// platform. A version that is not a release checks nothing.
Result<std::optional<Info>> Check(const Context& ctx, std::string_view current);

// Reads a manifest. No Info and no error: nothing newer for this platform.
Result<std::optional<Info>> Evaluate(std::string_view manifest, std::string_view platform,
                                     std::string_view current);

std::string sanitizeNotes(std::string_view notes);
std::optional<std::array<int32_t, 4>> parse(std::string_view v);
int Compare(std::string_view a, std::string_view b);
bool IsRelease(std::string_view v);

constexpr size_t kMaxManifestBytes = 262144;

}  // namespace zol::update
