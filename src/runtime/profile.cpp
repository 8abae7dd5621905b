// The subscription profile: the gate opened, the download, and the cache
// replaced only by a profile that passes inspection.
#include <chrono>

#include "brand/brand.h"
#include "runtime/runtime.h"

namespace zol::runtime {

using namespace std::chrono_literals;

namespace {
constexpr auto kFetchDeadline = 90s;
constexpr auto kTrustDeadline = 4s;
}  // namespace

void Runtime::TrustDeviceOnce(const std::string& auth, const std::string& email) {
  auto info = st_.LoadDevice();
  if (!info || info->ID.empty()) return;
  std::string key = store::AccountKey(email);
  if (info->TrustedBy(key)) return;
  if (!api_->TrustDevice(Context::Background().WithTimeout(kTrustDeadline), auth, api::ThisDevice(info->ID))) return;
  info->TrustedFor.push_back(key);
  // Not remembered: the device is trusted again next time, which is harmless.
  (void)st_.SaveDevice(*info);
}

Result<std::string> Runtime::FetchProfile(const store::Credentials& creds, bool allowCache) {
  Context ctx = Context::Background().WithTimeout(kFetchDeadline);
  auto gate = api_->OpenSubscribe(ctx, creds.AuthData);
  const api::APIError* ge = gate ? nullptr : api::AsAPIError(gate.error());
  if (gate || (ge && ge->Status != 0 && !ge->Unauthorized())) TrustDeviceOnce(creds.AuthData, creds.Email);
  std::function<void(size_t)> received;
  if (Progress) {
    received = [this](size_t n) {
      Progress(n < (size_t(1) << 20) ? sprintf("downloading the profile: %d KiB", int(n >> 10))
                                     : sprintf("downloading the profile: %d.%d MiB", int(n >> 20),
                                               int((n & ((1 << 20) - 1)) * 10 >> 20)));
    };
  }
  auto profile = api_->DownloadProfile(ctx, creds.SubscribeURL, brand::CarrierTags(), received);
  if (Progress) Progress("");
  if (profile && brand::CarrierTags()) profile->insert(0, "# flag=tags\n");
  if (!profile) {
    if (allowCache) {
      auto cached = st_.LoadProfile();
      if (cached && !cached->empty()) {
        notes_.Warn(sprintf("subscription download failed (%v); using cached profile", profile.error()));
        return cached;
      }
    }
    if (!gate && api::IsUnauthorized(gate.error()))
      return fail(errorf("subscription download failed (%v); session expired: %w", profile.error(),
                         store::ErrNotLoggedIn));
    return fail(errorf("subscription download failed: %w", profile.error()));
  }
  // The cache is replaced only by a profile that passes the inspection every
  // later command runs on it; a bad download leaves the good copy in place.
  if (auto res = patch::Inspect(*profile); !res) {
    auto cached = st_.LoadProfile();
    if (cached && !cached->empty()) return fail(errorf("%w (cached profile kept)", res.error()));
    return fail(res.error());
  }
  if (auto s = st_.SaveProfile(*profile); !s) return fail(s.error());
  return profile;
}

}  // namespace zol::runtime
