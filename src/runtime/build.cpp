// The runtime configuration: built from a profile and the stored state,
// written, and hot-reloaded into a running core; and the inspection of the
// cached profile when no core runs.
#include <algorithm>
#include <chrono>

#include "brand/brand.h"
#include "core/core.h"
#include "runtime/runtime.h"

namespace zol::runtime {

using namespace std::chrono_literals;

std::string Runtime::RunningSecret() const { return core::RunningSecret(st_); }

// A failed save becomes a warning and the caller carries on; Rebuild calls SaveState directly
// because there a failed save has to end the build.
void Runtime::SaveStateOrWarn(const store::State& state) {
  if (auto r = st_.SaveState(state); !r) notes_.Warn(sprintf("save state: %v", r.error()));
}

// An unreadable landing list counts as an empty one, so a build goes on without landing nodes.
// WarnOnce is keyed by "landing" because several steps of one command may load the list.
std::vector<patch::Landing> Runtime::LoadLanding() {
  auto l = st_.LoadLanding();
  if (l) return *l;
  notes_.WarnOnce("landing", l.error().message());
  return {};
}

// Rules that cannot be read count as present, while landing nodes that cannot be read count as
// none.
bool Runtime::hasCustom() {
  auto rules = st_.LoadRules();
  return !rules || !rules->empty() || !LoadLanding().empty();
}

// Unreadable rules end the build here, unlike landing nodes, which LoadLanding replaces with an
// empty list. Without withCustom neither list is loaded and both stay empty in the result.
Result<patch::BuildOptions> Runtime::Options(const store::State& state, const std::string& secret,
                                             bool withCustom) {
  patch::BuildOptions o;
  if (withCustom) {
    auto rules = st_.LoadRules();
    if (!rules) return fail(rules.error());
    o.Rules = std::move(*rules);
    o.Landings = LoadLanding();
    RegisterLandingSecrets(o.Landings);
  }
  // Copies the run settings held in state in one assignment. It stays ahead of the assignments
  // below, which it could otherwise overwrite.
  static_cast<patch::RunSettings&>(o) = state;
  std::tie(o.DNSMode, o.DNSServers) = EffectiveDNS(state, notes_);
  o.Secret = secret;
  o.StripTags = StripTagNames(state);
  if (state.Tun || state.Transparent) o.HostIPv6 = HostHasGlobalIPv6();
  // The interfaces are looked at only when a TUN block will be written.
  if ((state.Tun || state.Transparent) && !state.NoAutoBypass) o.Interfaces = OverlayInterfaces();
  if (state.Gateway) {
    auto rs = PlanGateway(state);
    if (!rs) return fail(rs.error());
    o.Listen = GatewayListeners(*rs, *GatewayMachine());
  }
  return o;
}

Result<patch::Built> Runtime::Rebuild(store::State& state, std::string_view profile, const std::string& secret,
                                      bool withCustom) {
  auto opts = Options(state, secret, withCustom);
  if (!opts) return fail(opts.error());
  auto res = patch::Build(profile, *opts);
  if (!res) return fail(res.error());
  // An exact name is kept; otherwise ResolveName's match replaces it, and with no match the choice
  // is cleared. This runs before SaveState, so the stored node is one this build offers, or empty.
  if (!state.Node.empty()) {
    const auto& o = res->Options;
    if (std::find(o.begin(), o.end(), state.Node) == o.end()) {
      std::string found = patch::ResolveName(state.Node, o);
      if (!found.empty()) {
        state.Node = found;
      } else {
        notes_.Warn(sprintf("node %q not found in subscription; using auto", state.Node));
        state.Node.clear();
      }
    }
  }
  if (auto w = st_.WriteRuntime(res->YAML); !w) return fail(w.error());
  state.MainGroup = res->MainGroup;
  // Emptied first, so that repeated rebuilds on the same state do not pile up old entries.
  state.Bypassed.clear();
  for (const auto& b : res->Bypassed) state.Bypassed.push_back(b.CIDR);
  // Empty with both Tun and Transparent off; with either on, "tunnel" or "none" as the build
  // reports.
  state.TunIPv6 = !(state.Tun || state.Transparent) ? "" : res->TunIPv6 ? "tunnel" : "none";
  if (auto s = st_.SaveState(state); !s) return fail(s.error());
  return res;
}

// Rebuild has to come first, since the core is handed only the path of the runtime file. When the
// core refuses it, file and state are already replaced, which is why CommitChange reverts and
// reloads. The 30 seconds cover all the calls to the core together.
Result<patch::Built> Runtime::Reload(store::State& state, std::string_view profile, const std::string& secret) {
  auto res = Rebuild(state, profile, secret);
  if (!res) return res;
  ctl::Client c = ctl::Client::New(secret);
  Context ctx = ctx_.WithTimeout(30s);
  if (auto r = c.Reload(ctx, st_.RuntimePath()); !r) return fail(errorf("reload config: %w", r.error()));
  if (!state.Node.empty()) {
    if (auto r = ApplyNode(ctx, c, state.MainGroup, state.Node); !r)
      notes_.Warn(sprintf("restore node failed: %v", r.error()));
  }
  if (state.Mode == "global") EnsureGlobalOutbound(ctx, c, state.Node, res->Options);
  return res;
}

Result<void> Runtime::ReloadFromCache(store::State& state, const std::string& secret) {
  // No secret means no running core: success, with nothing rebuilt.
  if (secret.empty()) return {};
  auto profile = st_.LoadProfile();
  if (!profile) return failf("no cached subscription to rebuild from (run `%s refresh`)", brand::CLIName);
  auto r = Reload(state, *profile, secret);
  if (!r) return fail(r.error());
  return {};
}

Result<Cached> Runtime::InspectCached(bool withEndpoints) {
  auto profile = st_.LoadProfile();
  if (!profile) {
    if (!is(profile.error(), store::ErrNotExist)) return fail(profile.error());
    // With no cached profile, a credentials error is reported ahead of the hint to refresh.
    if (auto creds = st_.LoadCredentials(); !creds) return fail(creds.error());
    return failf("no subscription cached yet (run `%s refresh` or `%s up`)", brand::CLIName, brand::CLIName);
  }
  std::vector<patch::Landing> landings = LoadLanding();
  Cached c;
  c.state = st_.LoadState();
  auto view = patch::InspectWith(*profile, landings, StripTagNames(c.state), withEndpoints);
  if (!view) return fail(view.error());
  c.view = std::move(*view);
  SaveNames(st_, c.state, c.view);
  return c;
}

}  // namespace zol::runtime
