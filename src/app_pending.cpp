// Interim versions of open, runningSecret and trustDeviceOnce for this branch.
#include "api/api.h"
#include "app.h"
#include "brand/brand.h"
#include "core/core.h"
#include "scrub/scrub.h"

namespace zol {

App::App() = default;
App::~App() = default;

Result<void> App::open() {
  if (st) return {};
  auto s = store::Open(g.dataDir);
  if (!s) return fail(s.error());
  st = std::move(*s);
  api = api::Client::New();
  if (auto c = st->LoadCredentials()) {
    scrub::Register(c->AuthData);
    scrub::RegisterURL(c->SubscribeURL);
  }
  if (std::string sec = st->ExistingSecret(); !sec.empty()) scrub::Register(sec);
  return {};
}

// Gives the stored secret just when the recorded process is alive, belongs to this data directory
// and answers as healthy with that secret; otherwise empty. st must be set.
std::string App::runningSecret() {
  pid_t pid = core::ReadPid(st->Path("mihomo.pid"));
  if (pid == 0 || !core::Alive(pid) || !core::Owned(pid, st->Dir)) return "";
  std::string sec = st->ExistingSecret();
  if (sec.empty() || !core::Healthy(pid, sec)) return "";
  return sec;
}

void App::trustDeviceOnce(const Context& ctx, const std::string& auth, const std::string& email) {
  auto [dev, err] = st->LoadDevice();
  if (dev.ID.empty()) return;
  std::string key = store::AccountKey(email);
  if (dev.TrustedBy(key)) return;
  // Deriving from ctx caps the request at four seconds while an earlier deadline of the caller
  // still wins.
  Context c = ctx.WithTimeout(std::chrono::seconds(4));
  // Leaving here keeps the account key unrecorded, so a later call sends the request again.
  if (!api->TrustDevice(c, auth, api::ThisDevice(dev.ID))) return;
  dev.TrustedFor.push_back(key);
  (void)st->SaveDevice(dev);
}


}  // namespace zol
