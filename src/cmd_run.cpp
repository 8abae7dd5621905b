// up, daemon and down: the one start path (validate flags into the persisted
// state, fetch the subscription, build, start and health-check the core,
// apply node, mode and desktop proxy) and the ways back down. Also the one
// path by which the runtime configuration is rebuilt and hot-reloaded.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/api.h"
#include "app.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "console.h"
#include "core/core.h"
#include "ctl/ctl.h"
#include "patch/patch.h"
#include "proxy/proxy.h"
#include "run.h"
#include "scrub/scrub.h"
#include "store/store.h"

namespace zol {

using namespace std::chrono_literals;

namespace {

// launch writes mihomo.pid and stopExisting reads it back; cmdDaemon writes daemon.pid and
// stopDaemon reads it. Both names are resolved inside the store, so a start and a later `down`
// must use the same store directory to find each other.
constexpr const char* kCorePid = "mihomo.pid";
constexpr const char* kDaemonPid = "daemon.pid";
constexpr const char* kCoreLog = "mihomo.log";
// 2 << 20 is 2 × 1,048,576 = 2,097,152. The daemon loop hands this limit to core::CapLog about
// once a minute.
constexpr int64_t kLogCap = 2 << 20;

// The keys of a landing node whose text values are secrets.
constexpr const char* kLandingSecretKeys[] = {"server", "password", "uuid", "private-key", "pre-shared-key",
                                              "psk", "auth", "auth-str", "token"};

std::string pidLine(pid_t pid) { return std::to_string(pid) + "\n"; }

}  // namespace

// Names are stripped when the brand has carrier tags and the user has not switched them on.
// buildOptions and inspectCached both use this test, so the running core and the cached view show
// the same node names.
bool stripTagNames(const store::State& st) { return brand::CarrierTags() && !st.Tags; }

// ---- rebuild, live reload and node switching ----

std::vector<patch::Landing> App::loadLanding() {
  auto l = st->LoadLanding();
  if (l) return *l;
  if (!landingWarned) {
    landingWarned = true;
    warnf("%v", l.error());
  }
  return {};
}

// buildOptions calls this before patch::Build runs, so the values are known to scrub before a
// build error could be printed. A landing node that does not parse is skipped, and so is a key
// whose value is not text.
void registerLandingSecrets(const std::vector<patch::Landing>& landings) {
  for (const auto& l : landings) {
    auto m = patch::ParseLanding(l.RawYAML);
    if (!m) continue;
    for (const char* key : kLandingSecretKeys) {
      const patch::Node* v = m->get(key);
      if (v && v->isStr()) scrub::Register(v->asStr());
    }
  }
}

// Resolves the DNS mode for one run without changing the stored state, so a custom setup that
// falls back to auto is tried again next time. Modes other than custom return no server list, even
// if servers are stored. One rejected server drops the whole list: with three servers and a bad
// second one, the result is auto with none.
std::pair<std::string, std::vector<std::string>> effectiveDNS(const store::State& st) {
  if (st.DNSMode != "custom") return {st.DNSMode, {}};
  if (st.DNSServers.empty()) {
    warnf("dns mode custom has no dns servers; using dns mode auto for this run");
    return {"auto", {}};
  }
  for (const auto& s : st.DNSServers) {
    if (Error e = patch::ValidDNSServer(s)) {
      warnf("%v; using dns mode auto for this run", e);
      return {"auto", {}};
    }
  }
  return {"custom", st.DNSServers};
}

// Translates the stored state into build options and records in hasCustom whether user rules or
// landing nodes take part. disableCustom relies on that flag, so it must be current before a build
// or a health check can fail. Once noCustom is set, neither rules nor landings are read.
Result<patch::BuildOptions> App::buildOptions(const store::State& state, const std::string& secret) {
  patch::BuildOptions o;
  if (!noCustom) {
    auto rules = st->LoadRules();
    if (!rules) {
      // Rules that exist but cannot be loaded still count as custom content; without this,
      // disableCustom would refuse the retry that starts without them.
      hasCustom = true;
      return fail(rules.error());
    }
    o.Rules = *rules;
    o.Landings = loadLanding();
    registerLandingSecrets(o.Landings);
    hasCustom = !o.Rules.empty() || !o.Landings.empty();
  }
  auto [mode, servers] = effectiveDNS(state);
  o.Mode = state.Mode;
  o.Tun = state.Tun;
  o.Transparent = state.Transparent;
  o.RedirPort = state.RedirPort;
  o.RedirListen = state.RedirListen;
  o.TProxyPort = state.TProxyPort;
  o.RealIPDNS = state.RealIPDNS;
  o.Stack = state.Stack;
  o.AllowLAN = state.AllowLAN;
  o.Secret = secret;
  o.DNSMode = mode;
  o.DNSServers = servers;
  o.DNSNoHijack = state.DNSNoHijack;
  o.StripTags = stripTagNames(state);
  return o;
}

// Builds the runtime YAML, then writes it and saves the state. The state is an in-out argument:
// Node may be renamed or cleared and MainGroup is set from the result, so callers must go on with
// the changed copy. A failed build leaves the runtime file and the stored state untouched.
Result<patch::Result> App::rebuild(store::State& state, std::string_view profile, const std::string& secret) {
  auto opts = buildOptions(state, secret);
  if (!opts) return fail(opts.error());
  auto res = patch::Build(profile, *opts);
  if (!res) return fail(res.error());
  if (!state.Node.empty()) {
    const auto& o = res->Options;
    // An exact match keeps the stored node. Otherwise ResolveName looks for its counterpart among
    // the current names, which matters when tags are added or stripped. With no match the node is
    // cleared, and an empty Node means auto everywhere in this code.
    if (std::find(o.begin(), o.end(), state.Node) == o.end()) {
      std::string found = patch::ResolveName(state.Node, o);
      if (!found.empty()) {
        state.Node = found;
      } else {
        warnf("node %q not found in subscription; using auto", state.Node);
        state.Node.clear();
      }
    }
  }
  if (auto w = st->WriteRuntime(res->YAML); !w) return fail(w.error());
  state.MainGroup = res->MainGroup;
  if (auto s = st->SaveState(state); !s) return fail(s.error());
  return res;
}

// Hot-reloads a running core with a fresh build. The secret has to be that of the running core,
// because it both goes into the new configuration and authenticates the client. The reload and the
// selections after it share one 30 second budget; a node that cannot be selected again is a
// warning, since the new configuration is already live.
Result<patch::Result> App::reloadRuntime(store::State& state, std::string_view profile, const std::string& secret) {
  auto res = rebuild(state, profile, secret);
  if (!res) return res;
  ctl::Client c = ctl::Client::New(secret);
  Context ctx = Context::Background().WithTimeout(30s);
  if (auto r = c.Reload(ctx, st->RuntimePath()); !r) return fail(errorf("reload config: %w", r.error()));
  if (!state.Node.empty()) {
    if (auto r = applyNode(ctx, c, state.MainGroup, state.Node); !r) warnf("restore node failed: %v", r.error());
  }
  if (state.Mode == "global") ensureGlobalOutbound(ctx, c, state.Node, res->Options);
  return res;
}

Result<void> App::reloadFromCache(store::State& state, const std::string& secret) {
  // An empty secret means there is no running core to reload, which counts as success.
  if (secret.empty()) return {};
  auto profile = st->LoadProfile();
  if (!profile) return failf("no cached subscription to rebuild from (run `%s refresh`)", brand::CLIName);
  auto r = reloadRuntime(state, *profile, secret);
  if (!r) return fail(r.error());
  return {};
}

// The first selection decides the result. The second one, on GLOBAL, keeps global mode on the same
// node, and its failure is ignored because the requested group has already switched.
Result<void> applyNode(const Context& ctx, const ctl::Client& c, std::string group, const std::string& node) {
  if (group.empty()) group = "GLOBAL";
  if (auto r = c.Select(ctx, group, node); !r) return r;
  if (group != "GLOBAL") (void)c.Select(ctx, "GLOBAL", node);
  return {};
}

Result<void> switchNode(const Context& ctx, const ctl::Client& c, std::string group, const std::string& node) {
  if (group.empty()) group = "GLOBAL";
  // The old selection must be read before applyNode replaces it. If it cannot be read, now stays
  // empty, so a non-empty node counts as a change and the existing connections are closed.
  std::string now;
  if (auto p = c.Proxy(ctx, group)) now = p->Now;
  if (auto r = applyNode(ctx, c, group, node); !r) return r;
  if (node != now) closeVia(ctx, c, {group, "GLOBAL"});
  return {};
}

// Closing is best effort: an error or a count of zero ends silently. names must not be empty,
// because its first entry is used in the message.
void closeVia(const Context& ctx, const ctl::Client& c, const std::vector<std::string>& names) {
  auto n = c.CloseVia(ctx, names);
  if (!n || *n == 0) return;
  infof("Closed %d existing connection(s) through %s; they reconnect via the new selection", *n, names.front());
}

void ensureGlobalOutbound(const Context& ctx, const ctl::Client& c, const std::string& node,
                          const std::vector<std::string>& entries) {
  auto g = c.Proxy(ctx, "GLOBAL");
  if (!g) return;
  // A real choice in GLOBAL is left alone. Only an empty selection, DIRECT or REJECT is replaced:
  // with DIRECT selected and no stored node, the auto entry found in the list is chosen, so global
  // mode does not simply bypass the proxy.
  if (!g->Now.empty() && g->Now != "DIRECT" && g->Now != "REJECT") return;
  std::string target = node.empty() ? patch::AutoName(entries) : node;
  if (!target.empty()) (void)c.Select(ctx, "GLOBAL", target);
}

Result<patch::Result> App::inspectCached() {
  auto profile = st->LoadProfile();
  if (!profile) {
    // Only a missing cache gets the friendlier advice; other load errors pass through. Credentials
    // are checked first, so a user without usable ones sees that error instead of being told to
    // refresh.
    if (!is(profile.error(), store::ErrNotExist)) return fail(profile.error());
    if (auto creds = st->LoadCredentials(); !creds) return fail(creds.error());
    return failf("no subscription cached yet (run `%s refresh` or `%s up`)", brand::CLIName, brand::CLIName);
  }
  std::vector<patch::Landing> landings = loadLanding();
  store::State state = st->LoadState();
  return patch::InspectWith(*profile, landings, stripTagNames(state));
}

// ---- the start path ----

void RunOpts::registerFlags(flags::FlagSet& fs) {
  fs.String(&mode, "mode", "", "proxy mode rule|global|direct (persisted; default: last used)");
  fs.Bool(&tun, "tun", false, "TUN mode: capture all traffic via virtual interface (needs root)");
  fs.Bool(&transparent, "transparent", false, "router transparent proxy: TUN + auto-redirect (needs root)");
  fs.Int(&tproxyPort, "tproxy-port", 0,
         "with --redir-port: also open mihomo tproxy-port on loopback for UDP (router adds TPROXY rules)");
  fs.Bool(&realIPDNS, "real-ip-dns", false,
          "DNS answers real IPs (redir-host + sniffer) instead of fake-ip, so the router can bypass China IPs "
          "before the core");
  fs.String(&redirListen, "redir-listen", "",
            "with --redir-port: listen on this LAN address instead of loopback (old kernels without "
            "route_localnet; the plugin uses REDIRECT)");
  fs.Int(&redirPort, "redir-port", 0,
         "router transparent proxy without TUN: open mihomo redir-port on loopback (firewall rules are set by "
         "the caller, e.g. the Asus Merlin plugin)");
  fs.String(&node, "node", "", "select node after start (name or auto)");
  fs.Bool(&noProxy, "no-proxy", false, "do not touch the system proxy");
  fs.String(&stack, "stack", "", "TUN stack gvisor|system (default: system on OpenWrt, gvisor elsewhere)");
  fs.Bool(&allowLAN, "allow-lan", false, "allow LAN clients to use the mixed port (default off)");
  fs.String(&dnsMode, "dns-mode", "", "DNS upstream mode auto|custom|dnsmasq (persisted; default: auto)");
  fs.Multi(&dnsServers, "dns-server",
           "DNS upstream for --dns-mode custom (repeatable: IP, IP:port, tls://, https://)");
  fs.Bool(&dnsHijack, "dns-hijack", false, "hijack LAN DNS queries in TUN mode (default on; persisted)");
  fs.Bool(&noDNSHijack, "no-dns-hijack", false, "do not hijack DNS queries in TUN mode");
}

// Flags that are absent keep the stored values. Given servers replace the stored list rather than
// extend it, and `--dns-mode custom` without servers is accepted when the state already holds
// some. An error can leave the state partly changed, so the caller must not save it then.
Result<void> applyDNSFlags(store::State& state, const RunOpts& o) {
  if (!o.dnsMode.empty()) {
    if (!patch::ValidDNSMode(o.dnsMode)) return failf("invalid dns mode %q (auto|custom|dnsmasq)", o.dnsMode);
    state.DNSMode = o.dnsMode;
  }
  if (!o.dnsServers.empty()) state.DNSServers = o.dnsServers;
  if (o.dnsMode == "custom" && state.DNSServers.empty())
    return failf("--dns-mode custom needs at least one --dns-server");
  if (o.dnsHijack && o.noDNSHijack) return failf("--dns-hijack and --no-dns-hijack are mutually exclusive");
  if (o.noDNSHijack) state.DNSNoHijack = true;
  if (o.dnsHijack) state.DNSNoHijack = false;
  return {};
}

// Checks every run flag into the state; nothing is stored here.
Result<void> applyRunFlags(store::State& state, const RunOpts& o, const Globals& g) {
  if (!o.mode.empty()) {
    if (!patch::ValidMode(o.mode)) return failf("invalid mode %q (rule|global|direct)", o.mode);
    state.Mode = o.mode;
  }
  // The word auto is stored as an empty name, the form the rest of the code tests for.
  if (!o.node.empty()) state.Node = o.node == "auto" ? "" : o.node;
  std::string stack = o.stack.empty() ? patch::DefaultStack() : o.stack;
  if (!patch::ValidStack(stack)) return failf("invalid tun stack %q (gvisor|system)", stack);
  state.Tun = o.tun;
  state.Transparent = o.transparent;
  if (o.redirPort != 0) {
    if (Error e = patch::ValidRedirPort(o.redirPort)) return fail(e);
    if (o.tun || o.transparent) return failf("--redir-port cannot be combined with --tun / --transparent");
  }
  state.RedirPort = o.redirPort;
  if (!o.redirListen.empty()) {
    if (o.redirPort == 0) return failf("--redir-listen needs --redir-port");
    if (Error e = patch::ValidRedirListen(o.redirListen)) return fail(e);
  }
  state.RedirListen = o.redirListen;
  if (o.tproxyPort != 0) {
    if (o.redirPort == 0) return failf("--tproxy-port needs --redir-port");
    // ValidRedirPort returns an error, so a true value here means the port was refused. The second
    // test stops both listeners from claiming one number: `--redir-port 7000 --tproxy-port 7000`
    // fails.
    if (patch::ValidRedirPort(o.tproxyPort) || o.tproxyPort == o.redirPort)
      return failf("invalid tproxy port %d", o.tproxyPort);
  }
  state.TProxyPort = o.tproxyPort;
  state.RealIPDNS = o.realIPDNS;
  state.Stack = stack;
  state.AllowLAN = o.allowLAN;
  state.NoProxy = o.noProxy;
  if (auto r = applyDNSFlags(state, o); !r) return r;
  applyTagFlags(state, g);
  return {};
}

// With both flags given, noTags wins; with neither, the stored choice stays.
void applyTagFlags(store::State& state, const Globals& g) {
  if (g.noTags) state.Tags = false;
  else if (g.tags) state.Tags = true;
}

// Grants one retry without the user's custom content. It returns true at most once, because it
// sets noCustom itself. The caller then has to rebuild, as the runtime file still holds the custom
// parts.
bool App::disableCustom(const Error& err) {
  if (noCustom || !hasCustom) return false;
  noCustom = true;
  warnf("custom rules / landing nodes disabled for this start: %v", err);
  return true;
}

// Downloads the subscription, checks it and replaces the cache. With allowCache, a failed download
// falls back to a non-empty cached copy, as a start wants; cmdTags passes false because it needs a
// fresh copy. Failing to save the new profile is an error even though the download worked.
Result<std::string> App::fetchProfile(const store::Credentials& creds, bool allowCache) {
  Context ctx = Context::Background().WithTimeout(90s);
  // A failed OpenSubscribe does not stop the function: the download is tried anyway, and the gate
  // error is kept to explain a later failure.
  auto gate = api->OpenSubscribe(ctx, creds.AuthData);
  const api::APIError* ge = gate ? nullptr : api::asAPIError(gate.error());
  // The device step runs when the gate opened, or when the service answered with a status other
  // than unauthorized. An error without a status or a rejected session skips it.
  if (gate || (ge && ge->Status != 0 && !ge->Unauthorized())) trustDeviceOnce(creds.AuthData, creds.Email);
  auto profile = api->DownloadProfile(ctx, creds.SubscribeURL, brand::CarrierTags());
  // The marker goes in before the inspection and the save, so the cached copy carries it too. It
  // is a YAML comment line and leaves the document's content unchanged.
  if (profile && brand::CarrierTags()) profile->insert(0, "# flag=tags\n");
  if (!profile) {
    if (allowCache) {
      auto cached = st->LoadProfile();
      if (cached && !cached->empty()) {
        warnf("subscription download failed (%v); using cached profile", profile.error());
        return cached;
      }
    }
    // Wrapping ErrNotLoggedIn lets callers recognise an expired session with is(), while the
    // download error remains in the text.
    if (!gate && api::IsUnauthorized(gate.error()))
      return fail(errorf("subscription download failed (%v); session expired: %w", profile.error(),
                         store::ErrNotLoggedIn));
    return fail(errorf("subscription download failed: %w", profile.error()));
  }
  // The cache is replaced only by a profile that passes the inspection every
  // later command runs on it; a bad download leaves the good copy in place.
  if (auto res = patch::Inspect(*profile); !res) {
    auto cached = st->LoadProfile();
    if (cached && !cached->empty()) return fail(errorf("%w (cached profile kept)", res.error()));
    return fail(res.error());
  }
  if (auto s = st->SaveProfile(*profile); !s) return fail(s.error());
  return profile;
}

// Runs everything that can fail before a core is touched: credentials, flags, profile, secret and
// runtime build. A flag error returns before anything is stored. Missing root only warns, because
// a capability on the binary can be enough.
Result<Session> App::prepare(const RunOpts& o) {
  Session s;
  auto creds = st->LoadCredentials();
  if (!creds) return fail(creds.error());
  s.creds = *creds;
  s.state = st->LoadState();
  if (auto r = applyRunFlags(s.state, o, g); !r) return fail(r.error());
  if ((o.tun || o.transparent) && ::geteuid() != 0)
    warnf("TUN mode normally requires root (or CAP_NET_ADMIN on the mihomo binary)");
  auto raw = fetchProfile(s.creds, true);
  if (!raw) return fail(raw.error());
  s.raw = std::move(*raw);
  auto secret = st->NewControllerSecret();
  if (!secret) return fail(secret.error());
  s.secret = *secret;
  // The new secret is registered before rebuild uses it, so messages from the build onwards can be
  // scrubbed of it.
  scrub::Register(s.secret);
  auto res = rebuild(s.state, s.raw, s.secret);
  if (!res && disableCustom(res.error())) res = rebuild(s.state, s.raw, s.secret);
  if (!res) return fail(res.error());
  s.res = std::move(*res);
  return s;
}

// Starts one core and waits up to 60 seconds for it to become healthy. healthFailed separates a
// core that started but did not come up from one that could not be started or recorded; startCore
// retries without custom content only in the first case.
Result<std::unique_ptr<core::Process>> App::launch(Session& s, bool detach, const std::string& corePath,
                                                   const std::string& logPath, bool* healthFailed) {
  *healthFailed = false;
  auto p = core::Start(corePath, st->Dir, st->RuntimePath(), logPath, detach);
  if (!p) return fail(p.error());
  std::unique_ptr<core::Process> proc = std::move(*p);
  // The pid is stored before the health wait, so a later `down` can find the core even if this
  // process dies while waiting. If it cannot be stored, the core is stopped, since nothing could
  // find it afterwards.
  if (auto w = st->Write(kCorePid, pidLine(proc->Pid())); !w) {
    (void)proc->Stop();
    return fail(w.error());
  }
  Context ctx = Context::Background().WithTimeout(60s);
  if (auto h = core::WaitHealthy(ctx, proc->Pid(), s.secret, &proc->Done()); !h) {
    (void)proc->Stop();
    (void)st->Remove(kCorePid);
    *healthFailed = true;
    return failf("core failed to start: %v (see %s)", h.error(), logPath);
  }
  return proc;
}

// The binary is located before stopExisting runs, so a missing core does not take down one that
// works. The controller and TUN device checks come after it, because our own old core would
// otherwise look like a conflict.
Result<std::unique_ptr<core::Process>> App::startCore(Session& s, bool detach) {
  auto corePath = core::Locate(g.core, st->Dir);
  if (!corePath) return fail(corePath.error());
  if (!core::EnsureGeoData(st->Dir))
    warnf("geoip.metadb not found in %s (needed by GEOIP rules); mihomo will try to download it", st->Dir);
  // Stopping what runs removes the runtime file with the old core's secret;
  // the file of this start, written by rebuild, is put back.
  stopExisting();
  if (auto w = st->WriteRuntime(s.res.YAML); !w) return fail(w.error());
  if (auto h = core::ControllerHeldByOther(); !h) return fail(h.error());
  struct stat sb;
  if ((s.state.Tun || s.state.Transparent) && ::stat("/sys/class/net/Meta", &sb) == 0)
    return failf(
        "TUN device \"Meta\" already exists: another proxy client (or another brand's CLI) is running in "
        "TUN/transparent mode on this machine; stop it first");
  std::string logPath = st->Path(kCoreLog);
  bool healthFailed = false;
  auto p = launch(s, detach, *corePath, logPath, &healthFailed);
  // One second chance: the custom parts are dropped, the runtime file is rebuilt with the same
  // secret and the core is launched again. If that rebuild fails, the first launch error is
  // returned, as it is the one that explains the trouble.
  if (!p && healthFailed && disableCustom(p.error())) {
    auto res = rebuild(s.state, s.raw, s.secret);
    if (!res) return p;
    s.res = std::move(*res);
    return launch(s, detach, *corePath, logPath, &healthFailed);
  }
  return p;
}

// Needs a healthy core. Failures here become warnings and do not undo the start. The state is
// saved at the end so that the proxy fields changed on the way are stored.
void App::applyRuntime(Session& s) {
  ctl::Client c = ctl::Client::New(s.secret);
  Context ctx = Context::Background().WithTimeout(15s);
  store::State& state = s.state;
  if (!state.Node.empty()) {
    Error last;
    // At most six attempts with pauses of up to 500 ms, so the pauses add up to 3 seconds at most.
    // An error whose text lacks 404 ends the loop at once, as waiting would not help.
    for (int attempt = 0; attempt < 6; attempt++) {
      auto r = applyNode(ctx, c, s.res.MainGroup, state.Node);
      if (r) {
        last = {};
        break;
      }
      last = r.error();
      if (last.message().find("404") == std::string::npos) break;
      // The core may not know the group or node yet: wait and try again.
      auto left = ctx.Remaining();
      // The pause is cut to the time left: with 200 ms remaining it sleeps 200 ms instead of 500.
      auto pause = left && *left < 500ms ? *left : std::chrono::steady_clock::duration(500ms);
      if (pause > 0ms) std::this_thread::sleep_for(pause);
      if (ctx.Done()) break;
    }
    if (last) warnf("select node failed: %v", last);
  }
  if (state.Mode == "global") ensureGlobalOutbound(ctx, c, state.Node, s.res.Options);
  // The desktop proxy is for plain starts. TUN, transparent and redir modes get traffic by other
  // means, and NoProxy forbids touching the setting.
  if (!state.Tun && !state.Transparent && state.RedirPort == 0 && !state.NoProxy && proxy::Available()) {
    setDesktopProxy(state);
  } else if (state.ProxySet) {
    // This start does not use the desktop proxy: give back what an earlier
    // start set, rather than leave it pointing here with no record of it.
    restoreProxy(state);
  }
  if (auto r = st->SaveState(state); !r) warnf("save state: %v", r.error());
}

// Points the desktop proxy at the mixed port. The user's own settings are
// recorded and stored first, so that nothing of theirs is lost even when the
// process dies half way through the writes; a second start while ours is set
// keeps the record of the first.
void App::setDesktopProxy(store::State& state) {
  const int port = brand::MixedPort();
  auto now = proxy::Snapshot();
  // A snapshot that already points at our port is ours, not the user's, so the earlier record
  // stays. Saving it would make a later restore point the desktop back at this proxy.
  if (now && !proxy::PointsAt(*now, "127.0.0.1", port)) state.ProxySaved = std::move(*now);
  else if (!now && !state.ProxySet) state.ProxySaved.clear();  // unreadable: fall back to switching it off
  state.ProxySet = true;
  if (auto r = st->SaveState(state); !r) warnf("save state: %v", r.error());
  if (proxy::Set("127.0.0.1", port)) return;
  // Not set after all (a failure of Set is not reported): put back what the
  // writes before the failure changed.
  if (!state.ProxySaved.empty()) (void)proxy::Restore(state.ProxySaved);
  // This reset is in memory only; the SaveState at the end of applyRuntime stores it.
  state.ProxySaved.clear();
  state.ProxySet = false;
}

// Names one capture method, the first that applies: with both Transparent and Tun set,
// transparent-tun is shown. It must run after applyRuntime, which settles ProxySet.
std::string describe(const Session& s) {
  const store::State& st = s.state;
  std::string out = "mode=" + st.Mode;
  out += " node=" + (st.Node.empty() ? std::string("auto") : st.Node);
  if (st.Transparent) out += " transparent-tun=" + st.Stack;
  else if (st.Tun) out += " tun=" + st.Stack;
  else if (st.RedirPort != 0)
    out += sprintf(" redir=%s:%d", st.RedirListen.empty() ? "127.0.0.1" : st.RedirListen, st.RedirPort);
  else if (st.ProxySet) out += " gnome-proxy=on";
  out += sprintf(" proxy=127.0.0.1:%d(http+socks5)", brand::MixedPort());
  return out;
}

// A program cannot change the environment of the shell that started it, so the export lines are
// printed for the user to run.
void proxyHelp(const Session& s) {
  const store::State& st = s.state;
  if (st.Tun || st.Transparent || st.RedirPort != 0 || st.NoProxy) return;
  std::string a = sprintf("127.0.0.1:%d", brand::MixedPort());
  infof("让当前 shell 走代理（命令行工具需要这一步）：");
  infof("  export https_proxy=http://%s http_proxy=http://%s all_proxy=socks5://%s", a, a, a);
  infof("取消：unset http_proxy https_proxy all_proxy");
  infof("或改用透明代理（无需环境变量，全部流量自动走）： %s up --tun", brand::CLIName);
}

// Returns true only when a daemon was stopped. On a timeout it returns false and keeps the pid
// file, and stopExisting goes on to the core itself.
bool App::stopDaemon() {
  pid_t pid = core::ReadPid(st->Path(kDaemonPid));
  // The test against our own pid matters in daemon mode: cmdDaemon has already written its pid
  // when startCore calls stopExisting, and would otherwise terminate itself.
  if (pid == 0 || pid == ::getpid()) return false;
  if (!core::Alive(pid)) {
    (void)st->Remove(kDaemonPid);
    return false;
  }
  // Pids are reused, so a live process is signalled only once it is confirmed as the daemon of
  // this directory.
  if (!core::DaemonOwned(pid, st->Dir)) return false;
  if (core::TermAndWait(pid, 10s)) {
    (void)st->Remove(kDaemonPid);
    st->RemoveRuntime();
    return true;
  }
  warnf("daemon (pid %d) did not exit in time; stopping the core directly", pid);
  return false;
}

bool App::stopExisting() {
  // The daemon goes first because it stops its own core. Killing the core first would make the
  // daemon report an unexpected exit.
  bool stopped = stopDaemon();
  pid_t pid = core::ReadPid(st->Path(kCorePid));
  if (pid == 0) return stopped;
  // The destructor covers each return below it, so the pid file and the runtime file with its
  // secret are removed whichever way the function ends.
  struct Cleanup {
    App* a;
    ~Cleanup() {
      (void)a->st->Remove(kCorePid);
      a->st->RemoveRuntime();
    }
  } cleanup{this};
  if (!core::Alive(pid)) return false;
  if (core::Owned(pid, st->Dir)) {
    if (auto r = core::Terminate(pid); !r) {
      warnf("stop core: %v", r.error());
      return stopped;
    }
    return true;
  }
  warnf("stale pid file (pid %d is not our mihomo); ignoring", pid);
  return false;
}

// Switches the desktop proxy off when a start of ours switched it on: the
// recorded settings are written back as they were, or, without a record
// (state of an older version), the mode becomes 'none'. Settings the user
// changed meanwhile are left alone. A failed write keeps the record, so a
// later `down` tries again.
void App::restoreProxy(store::State& state) {
  // ProxySet makes repeated calls harmless: when `down` has already restored the proxy, the
  // daemon's own shutdown finds the flag cleared and does nothing.
  if (!state.ProxySet) return;
  auto save = [&] {
    if (auto r = st->SaveState(state); !r) warnf("save state: %v", r.error());
  };
  if (state.ProxySaved.empty()) {
    if (auto r = proxy::Unset(); !r && !is(r.error(), proxy::ErrNoGsettings))
      warnf("restore system proxy failed: %v", r.error());
    state.ProxySet = false;
    return save();
  }
  auto now = proxy::Snapshot();
  // If the current settings cannot be read, ownership cannot be judged and the restore is still
  // tried.
  if (now && !proxy::PointsAt(*now, "127.0.0.1", brand::MixedPort())) {
    infof("the desktop proxy was changed since %s set it; leaving it as it is", brand::CLIName);
  } else if (auto r = proxy::Restore(state.ProxySaved); !r) {
    if (!is(r.error(), proxy::ErrNoGsettings)) {
      warnf("restore system proxy failed: %v", r.error());
      return save();
    }
  }
  state.ProxySaved.clear();
  state.ProxySet = false;
  save();
}

// The core is started detached, so it outlives this command and is later found through its pid
// file.
Result<void> App::cmdUp(const std::vector<std::string>& args) {
  auto fs = flagSet("up");
  RunOpts o;
  o.registerFlags(*fs);
  if (auto r = parseArgs(*fs, args); !r) return r;
  if (auto r = open(); !r) return r;
  auto s = prepare(o);
  if (!s) return fail(s.error());
  auto p = startCore(*s, true);
  if (!p) return fail(p.error());
  applyRuntime(*s);
  infof("%s is up: %s", brand::DisplayName, describe(*s));
  proxyHelp(*s);
  updateNotice(s->state);
  return {};
}

namespace {

// SIGINT and SIGTERM as a readable descriptor for as long as it lives; the
// signals stay blocked (caught) until then, and what is still pending when
// it ends is dropped, so a signal during shutdown cannot cut it short.
class SignalCatcher {
 public:
  SignalCatcher() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    // The signals are blocked before the descriptor is created; left unblocked, their default
    // action would end the process. The non-blocking flag keeps take() and the draining loop from
    // hanging when nothing is queued.
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~SignalCatcher() {
    // Drop what is pending, then restore the mask.
    signalfd_siginfo si;
    while (fd_ >= 0 && ::read(fd_, &si, sizeof si) == ssize_t(sizeof si)) {
    }
    timespec zero{0, 0};
    // A zero timeout polls the pending set without waiting, which also drains signals when no
    // descriptor could be opened.
    while (::sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    if (fd_ >= 0) ::close(fd_);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  int fd() const { return fd_; }
  // The name of a caught signal, or "" when none was read.
  std::string take() {
    signalfd_siginfo si;
    if (::read(fd_, &si, sizeof si) != ssize_t(sizeof si)) return "";
    return si.ssi_signo == SIGINT ? "interrupt" : "terminated";
  }

 private:
  sigset_t set_, old_;
  int fd_ = -1;
};

}  // namespace

Result<void> App::cmdDaemon(const std::vector<std::string>& args) {
  auto fs = flagSet("daemon");
  RunOpts o;
  o.registerFlags(*fs);
  if (auto r = parseArgs(*fs, args); !r) return r;
  if (auto r = open(); !r) return r;
  // Blocking starts before any work, so a signal during the start stays pending until the loop
  // reads it and leads to the orderly shutdown.
  SignalCatcher signals;
  // The old daemon must be gone before our pid is written, because its exit removes the same file
  // and would delete our entry.
  stopDaemon();
  if (auto w = st->Write(kDaemonPid, pidLine(::getpid())); !w) return w;
  struct RemoveDaemonPid {
    const store::Store* st;
    ~RemoveDaemonPid() { (void)st->Remove(kDaemonPid); }
  } removeDaemonPid{&*st};

  auto s = prepare(o);
  if (!s) return fail(s.error());
  auto p = startCore(*s, false);
  if (!p) return fail(p.error());
  std::unique_ptr<core::Process> proc = std::move(*p);
  applyRuntime(*s);
  infof("%s daemon running (core pid %d): %s", brand::DisplayName, proc->Pid(), describe(*s));
  updateNotice(s->state);

  Error result;
  auto nextCap = std::chrono::steady_clock::now() + 60s;
  while (true) {
    // The remaining time is recomputed on each pass, so signals and interruptions do not postpone
    // the next log check. A deadline already passed becomes a timeout of 0, and poll returns at
    // once.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextCap - std::chrono::steady_clock::now());
    pollfd fds[2] = {{proc->Done().fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, wait.count() > 0 ? int(wait.count()) : 0);
    if (n == 0) {
      core::CapLog(st->Path(kCoreLog), kLogCap);
      nextCap = std::chrono::steady_clock::now() + 60s;
      continue;
    }
    if (n < 0) continue;  // interrupted: wait again
    // The core is checked before the signals, so if both are ready the run ends as a core failure.
    // Even exit status 0 is an error here, because nobody asked the core to stop.
    if (fds[0].revents) {
      Error exitErr = proc->ExitErr();
      result = exitErr ? errorf("core exited unexpectedly: %w", exitErr)
                       : errorf("core exited unexpectedly: %v", "exit status 0");
      break;
    }
    if (fds[1].revents) {
      std::string name = signals.take();
      if (name.empty()) continue;
      infof("received %s, shutting down", name);
      break;
    }
  }
  // The stored state, not this run's copy: `down` may have given the desktop
  // proxy back already, and other commands may have changed the state.
  store::State state = st->LoadState();
  // The desktop proxy is given back before the core stops, so applications are not left pointing
  // at a port where nothing listens.
  restoreProxy(state);
  if (auto r = proc->Stop(); !r) warnf("%v", r.error());
  (void)st->Remove(kCorePid);
  st->RemoveRuntime();
  // A signal leaves result empty and the command succeeds; a core that died on its own makes it
  // fail, after the same cleanup.
  if (result) return fail(result);
  return {};
}

Result<void> App::cmdDown(const std::vector<std::string>& args) {
  auto fs = flagSet("down");
  if (auto r = parseArgs(*fs, args); !r) return r;
  if (auto r = open(); !r) return r;
  store::State state = st->LoadState();
  // The restored proxy is saved before the daemon is signalled, so the daemon's shutdown loads the
  // updated state. This runs even when no core is alive, which cleans up after a crash.
  restoreProxy(state);
  if (stopExisting()) infof("%s is down", brand::DisplayName);
  else infof("%s is not running", brand::DisplayName);
  return {};
}

}  // namespace zol
