// Run flags into the stored state, and the pieces of the state a build reads.
#include <algorithm>

#include "brand/brand.h"
#include "patch/node.h"
#include "runtime/runtime.h"
#include "scrub/scrub.h"

namespace zol::runtime {
namespace {

// The keys of a landing node whose text values are secrets.
constexpr const char* kLandingSecretKeys[] = {"server", "password", "uuid", "private-key", "pre-shared-key",
                                              "psk", "auth", "auth-str", "token"};

}  // namespace

void Notes::Info(std::string text) { notes_.push_back({Note::Info, std::move(text)}); }
void Notes::Warn(std::string text) { notes_.push_back({Note::Warning, std::move(text)}); }
void Notes::WarnOnce(std::string_view key, std::string text) {
  // insert reports true only the first time a key is seen, so later calls with that key drop their
  // text even when it differs.
  if (once_.insert(std::string(key)).second) Warn(std::move(text));
}
// Leaves the list empty, so the next call returns only newer notes. The keys in once_ stay, and a
// WarnOnce already taken does not come back.
std::vector<Note> Notes::Take() { return std::exchange(notes_, {}); }

bool StripTagNames(const store::State& st) { return brand::CarrierTags() && !st.Tags; }

void RegisterLandingSecrets(const std::vector<patch::Landing>& landings) {
  for (const auto& l : landings) {
    auto m = patch::ParseLanding(l.RawYAML);
    // A landing that does not parse is passed over without an error; the others are still
    // registered.
    if (!m) continue;
    for (const char* key : kLandingSecretKeys) {
      const patch::Node* v = m->get(key);
      if (v && v->isStr()) scrub::Register(v->asStr());
    }
  }
}

// Works out the DNS settings for one run without changing the stored state. The server list is
// filled only for custom mode.
std::pair<std::string, std::vector<std::string>> EffectiveDNS(const store::State& st, Notes& notes) {
  if (st.DNSMode != "custom") return {st.DNSMode, {}};
  if (st.DNSServers.empty()) {
    notes.Warn("dns mode custom has no dns servers; using dns mode auto for this run");
    return {"auto", {}};
  }
  for (const auto& s : st.DNSServers) {
    // One invalid server drops the whole list: two good entries and a bad one still give auto with
    // no servers.
    if (auto r = patch::ValidDNSServer(s); !r) {
      notes.Warn(sprintf("%v; using dns mode auto for this run", r.error()));
      return {"auto", {}};
    }
  }
  return {"custom", st.DNSServers};
}

Result<void> ApplyDNSFlags(store::State& state, const RunFlags& f) {
  if (!f.DNSMode.empty()) {
    if (!patch::ValidDNSMode(f.DNSMode)) return failf("invalid dns mode %q (auto|custom|dnsmasq)", f.DNSMode);
    state.DNSMode = f.DNSMode;
  }
  // Given servers replace the stored list as a whole. This comes before the next check, so custom
  // mode accepts servers from the flags or from an earlier start.
  if (!f.DNSServers.empty()) state.DNSServers = f.DNSServers;
  if (f.DNSMode == "custom" && state.DNSServers.empty())
    return failf("--dns-mode custom needs at least one --dns-server");
  if (f.DNSHijack && f.NoDNSHijack) return failf("--dns-hijack and --no-dns-hijack are mutually exclusive");
  if (f.NoDNSHijack) state.DNSNoHijack = true;
  if (f.DNSHijack) state.DNSNoHijack = false;
  return {};
}

Result<void> ApplyBypassFlags(store::State& state, const RunFlags& f) {
  if (f.NoBypass && !f.Bypass.empty()) return failf("--bypass and --no-bypass are mutually exclusive");
  if (f.AutoBypass && f.NoAutoBypass) return failf("--auto-bypass and --no-auto-bypass are mutually exclusive");
  std::vector<std::string> nets;
  // Values are parsed into a local list first, so a bad one returns with the stored Bypass
  // untouched.
  for (const auto& v : f.Bypass) {
    auto n = patch::ParseBypass(v);
    if (!n) return fail(n.error());
    // Duplicates are compared in parsed form, and the first occurrence keeps its place.
    if (std::find(nets.begin(), nets.end(), *n) == nets.end()) nets.push_back(std::move(*n));
  }
  if (f.NoBypass) state.Bypass.clear();
  if (!nets.empty()) state.Bypass = std::move(nets);
  if (f.NoAutoBypass) state.NoAutoBypass = true;
  if (f.AutoBypass) state.NoAutoBypass = false;
  return {};
}

// On failure the state may already be partly changed, so the caller must drop it, as Prepare does
// by returning before anything is saved.
Result<void> ApplyRunFlags(store::State& state, const RunFlags& f) {
  // Every run setting is taken as given, except those that persist from the
  // last start when their flag is left out.
  const store::RunSettings before = state;
  // Assigns only the RunSettings part of the state. The persisted fields must be restored right
  // after it, before the flags below are applied on top.
  static_cast<store::RunSettings&>(state) = f;
  state.Mode = before.Mode;
  state.DNSMode = before.DNSMode;
  state.DNSServers = before.DNSServers;
  state.DNSNoHijack = before.DNSNoHijack;
  state.Bypass = before.Bypass;
  state.NoAutoBypass = before.NoAutoBypass;

  if (!f.Mode.empty()) {
    if (!patch::ValidMode(f.Mode)) return failf("invalid mode %q (rule|global|direct)", f.Mode);
    state.Mode = f.Mode;
  }
  // "auto" is stored as an empty name, for which ApplyStarted selects no node.
  if (!f.Node.empty()) state.Node = f.Node == "auto" ? "" : f.Node;
  // Without the flag the stack returns to the default, not to the last start's choice.
  state.Stack = f.Stack.empty() ? patch::DefaultStack() : f.Stack;
  if (!patch::ValidStack(state.Stack)) return failf("invalid tun stack %q (gvisor|system)", state.Stack);
  if (f.RedirPort != 0) {
    if (auto r = patch::ValidRedirPort(f.RedirPort); !r) return r;
    if (f.Tun || f.Transparent) return failf("--redir-port cannot be combined with --tun / --transparent");
  }
  if (!f.RedirListen.empty()) {
    if (f.RedirPort == 0) return failf("--redir-listen needs --redir-port");
    if (auto r = patch::ValidRedirListen(f.RedirListen); !r) return r;
  }
  if (f.TProxyPort != 0) {
    if (f.RedirPort == 0) return failf("--tproxy-port needs --redir-port");
    // The two ports must differ: 7893 for both is refused.
    if (!patch::ValidRedirPort(f.TProxyPort) || f.TProxyPort == f.RedirPort)
      return failf("invalid tproxy port %d", f.TProxyPort);
  }
  if (auto r = ApplyDNSFlags(state, f); !r) return r;
  if (!f.RefreshEvery.empty()) {
    auto every = ParseRefreshEvery(f.RefreshEvery);
    if (!every) return fail(every.error());
    // Holds seconds, or a special value: "12h" gives 43200, "auto" gives 0, which lets
    // RefreshSchedule use the subscription's interval, and "off" gives RefreshOff.
    state.RefreshEvery = *every;
  }
  if (auto r = ApplyBypassFlags(state, f); !r) return r;
  ApplyTagFlags(state, f.Tags, f.NoTags);
  return {};
}

// With both flags set noTags wins; with neither the stored choice stays.
void ApplyTagFlags(store::State& state, bool tags, bool noTags) {
  if (noTags) state.Tags = false;
  else if (tags) state.Tags = true;
}

}  // namespace zol::runtime
