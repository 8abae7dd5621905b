// Opening a command's world: the data directory, the service client with its
// two zone hooks, and the redaction of secrets already on disk.
#include <chrono>

#include "app.h"
#include "console.h"
#include "scrub/scrub.h"

namespace zol {

// Sets st first, then the client and its hooks, since both hooks read the store through st. A
// failed store open returns before st is set, so a later call tries again.
Result<void> App::open() {
  if (st) return {};
  auto s = store::Open(g.dataDir);
  if (!s) return fail(s.error());
  st = std::move(*s);
  st->Warn = [](const std::string& w) { warnf("%s", w); };
  api = api::Client::New();
  // Both hooks capture this, so the client must not outlive the App that owns it.
  api->Resolve = [this](const Context& ctx, const std::string& def) { return resolveAPIBase(ctx, def); };
  api->OnFallback = [this](const std::string& from, const std::string& to) { apiFallback(from, to); };
  // Credentials that cannot be loaded do not fail the open; nothing is registered for them.
  if (auto c = st->LoadCredentials()) {
    scrub::Register(c->AuthData);
    scrub::RegisterURL(c->SubscribeURL);
  }
  if (std::string secret = st->ExistingSecret(); !secret.empty()) scrub::Register(secret);
  return {};
}

std::string App::resolveAPIBase(const Context& ctx, const std::string& defaultBase) {
  const auto now = std::chrono::system_clock::now();
  std::optional<store::ZoneCache> zc = st->LoadZone();
  std::optional<std::string> cached;
  if (zc) cached = api::NormalizeAPIBase("https://" + zc->Host);
  // A stale host is kept in cached as the fallback for a failed probe. With a 30-hour-old entry
  // the probe runs, and if it fails the cached base is used before defaultBase.
  if (cached && zc->Fresh(now, std::chrono::hours(24))) return *cached;

  auto z = api::ProbeZone(ctx, nullptr, defaultBase);
  if (!z) {
    std::string base = cached ? *cached : defaultBase;
    notef("api: zone probe failed (%s), using %s", z.error().message(), api::HostOf(base));
    return base;
  }
  (void)st->SaveZone(api::HostOf(z->Base), now);
  notef("api: zone probe: zone=%s api=%s", z->Name, api::HostOf(z->Base));
  return z->Base;
}

void App::apiFallback(const std::string& from, const std::string& to) {
  // Without the cached zone, the next resolveAPIBase has to probe again.
  st->ClearZone();
  notef("api: %s unreachable (2 connection failures), falling back to %s", api::HostOf(from), api::HostOf(to));
}

}  // namespace zol
