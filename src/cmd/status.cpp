// status: whether our core runs, who is signed in, and the run settings;
// live mode, node and traffic from the core when it answers.
#include <chrono>
#include <ctime>
#include <optional>

#include "base/strings.h"
#include "brand/brand.h"
#include "cmd/commands.h"
#include "cmd/info.h"
#include "console.h"
#include "core/core.h"
#include "scrub/scrub.h"

namespace zol::cmd {

using namespace std::chrono_literals;

namespace {

// Only the exact word "flag" counts as the user's choice; any other source string is reported as
// the host's.
std::string sourceText(const std::string& source) {
  return source == "flag" ? "set with --refresh-every" : "from the subscription host";
}

// The Profile line: the age of the cached profile, then the schedule, or
// the failing refresh and its next try.
std::string profileLine(const runtime::ProfileStatus& p, int64_t now) {
  // A DownloadedAt of 0 means no download is recorded. The caller passes now in, so every span on
  // the line is measured from the same instant.
  std::string out = p.meta.DownloadedAt > 0 ? "updated " + runtime::SpanText(now - p.meta.DownloadedAt) + " ago"
                                            : std::string("not downloaded yet");
  // A due time that has been reached or passed reads "now" instead of a zero or negative span.
  auto inText = [&](int64_t at) { return at > now ? "in " + runtime::SpanText(at - now) : std::string("now"); };
  // While refreshes fail, the line ends here: the failure and the next try take the place of the
  // interval and its source.
  if (p.meta.Failures > 0) {
    time_t since = time_t(p.meta.FailingSince);
    struct tm tm;
    char when[32] = "?";
    // The "?" stays when the time cannot be converted to local time, so the line is still printed.
    if (localtime_r(&since, &tm)) strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    out += zol::sprintf(", refresh failing since %s: %s", when, p.meta.LastError);
    out += p.nextAt ? "; next try " + inText(*p.nextAt) : std::string("; no schedule");
    return out;
  }
  if (!p.nextAt) return out + ", no schedule";
  return out + sprintf(", next refresh %s (every %s, %s)", inText(*p.nextAt), runtime::SpanText(p.schedule.every),
                       sourceText(p.schedule.source));
}

// The keys are the same in every case, and a value that is not known becomes null, so a reader can
// tell "unknown" from a real zero.
ojson profileJSON(const runtime::ProfileStatus& p) {
  auto orNull = [](bool known, int64_t v) { return known ? ojson(v) : ojson(nullptr); };
  auto counter = [](const std::optional<int64_t>& v) { return v ? ojson(*v) : ojson(nullptr); };
  ojson out = ojson::object();
  out["updatedAt"] = orNull(p.meta.DownloadedAt > 0, p.meta.DownloadedAt);
  out["refreshEvery"] = orNull(p.schedule.every > 0, p.schedule.every);
  out["refreshSource"] = p.schedule.every > 0 ? ojson(p.schedule.source) : ojson(nullptr);
  // value_or(0) is needed because the argument is evaluated even without a schedule; that 0 is
  // never written, since known is false then.
  out["nextRefreshAt"] = orNull(p.nextAt.has_value(), p.nextAt.value_or(0));
  // Shown only while failures are being counted, so an error text left in the metadata with a
  // count of 0 is not reported.
  out["lastError"] = p.meta.Failures > 0 ? ojson(p.meta.LastError) : ojson(nullptr);
  out["userinfo"] = p.meta.HasUserInfo ? ojson{{"upload", counter(p.meta.Upload)},
                                               {"download", counter(p.meta.Download)},
                                               {"total", counter(p.meta.Total)},
                                               {"expire", counter(p.meta.Expire)}}
                                       : ojson(nullptr);
  return out;
}

// "pid 1234, 41.2 MiB resident, limit 128 MiB".
std::string coreLine(const core::Footprint& f) {
  // A negative byte count stands for "could not be told", here and for the limit below.
  std::string rss = f.rssBytes < 0 ? "resident memory unknown" : core::MiBText(f.rssBytes) + " resident";
  std::string limit;
  if (f.memLimitBytes >= 0) {
    // Whole MiB limits are printed without decimals: 134217728 has remainder 0 and shifts down to
    // "limit 128 MiB". Other values go through MiBText.
    limit = f.memLimitBytes % (1 << 20) == 0 ? sprintf("limit %d MiB", (long long)(f.memLimitBytes >> 20))
                                              : "limit " + core::MiBText(f.memLimitBytes);
  } else {
    // A negative limit has two meanings, and limitKnown separates them: no limit is set, or it
    // could not be found out.
    limit = f.limitKnown ? "no limit" : "limit unknown";
  }
  return sprintf("pid %d, %s, %s", f.pid, rss, limit);
}

// The Gateway line: on or off, whether our rules are in, how IPv6 is treated.
std::string gatewayText(const runtime::Runtime::GatewayView& v) {
  std::string out = v.enabled ? "on" : "off";
  if (!v.read) return out + (v.readError.empty() ? "" : " (rules unknown: " + v.readError + ")");
  const gateway::Status& s = v.status;
  if (!s.InPlace) return out + ", rules not in place";
  out += sprintf(", rules in place (%s%s), IPv6 %s", gateway::BackendName(s.Firewall),
                 s.Complete ? "" : ", incomplete", gateway::IPv6ModeName(s.IPv6));
  return out;
}

Result<void> status(App& app, Args&) {
  store::Store& st = *app.st;
  store::State state = st.LoadState();
  auto creds = app.Credentials();
  bool loggedIn = creds.has_value();
  // Credentials that are there but cannot be read are reported as such.
  std::string credsProblem;
  if (!creds && creds.error().message() != store::ErrNotLoggedIn.message()) credsProblem = creds.error().message();
  bool running = false;
  std::string mode = state.Mode;
  std::string node = state.Node.empty() ? "auto" : state.Node;
  ctl::Totals traffic;
  pid_t corePid = 0;  // our core's, when it is alive

  if (std::string secret = app.Run().RunningSecret(); !secret.empty()) {
    running = true;
    corePid = core::ReadPid(st.Path(core::CorePidFile));
    ctl::Client c = ctl::Client::New(secret);
    Context ctx = Context::Background().WithTimeout(8s);
    if (auto m = c.Mode(ctx); m && !m->empty()) mode = *m;
    if (auto n = c.Now(ctx, mainGroup(state)); n && !n->empty()) node = *n;
    if (auto t = c.Traffic(ctx)) traffic = *t;
  } else {
    // A core of ours that is alive but does not answer still runs.
    pid_t pid = core::ReadPid(st.Path(core::CorePidFile));
    running = pid > 0 && core::Alive(pid) && core::Owned(pid, st.Dir);
    if (running) corePid = pid;
  }
  std::optional<core::Footprint> footprint;
  if (corePid > 0) footprint = core::CoreFootprint(corePid);
  // The bypass applies to TUN and transparent mode only.
  const bool tun = state.Tun || state.Transparent;
  node = scrub::Text(node);
  // The desktop proxy still points here while nothing of ours answers on it.
  const bool stranded = (state.ProxySet || state.KdeProxySet) && !running && app.Run().ProxyStranded();
  const runtime::ProfileStatus profile = runtime::LoadProfileStatus(st, state);
  // Nothing to say before the first download unless a schedule was chosen.
  const bool profileKnown = profile.meta.DownloadedAt > 0 || profile.meta.Failures > 0 || state.RefreshEvery != 0;
  const auto gw = app.Run().ViewGateway(state, false);
  const bool gwShown = gw.enabled || (gw.read && gw.status.InPlace);

  if (app.g.json) {
    ojson servers = ojson::array();
    for (const auto& s : state.DNSServers) servers.push_back(s);
    ojson out = ojson::object();
    out["running"] = running;
    out["loggedIn"] = loggedIn;
    if (!credsProblem.empty()) out["credentialsError"] = credsProblem;
    out["mode"] = mode;
    out["node"] = node;
    out["traffic"] = ojson{{"up", traffic.Upload}, {"down", traffic.Download}};
    out["dataDir"] = st.Dir;
    out["dns"] = ojson{{"mode", state.DNSMode}, {"servers", servers}, {"hijack", !state.DNSNoHijack}};
    out["proxy"] = ojson{{"host", "127.0.0.1"}, {"port", brand::MixedPort()}, {"lan", state.AllowLAN}};
    out["desktopProxyStranded"] = stranded;
    if (profileKnown) out["profile"] = profileJSON(profile);
    if (tun && !state.TunIPv6.empty()) out["tunIpv6"] = state.TunIPv6;
    if (tun) out["bypass"] = state.Bypassed;
    if (gwShown) {
      ojson g = ojson{{"enabled", gw.enabled}, {"inPlace", gw.read && gw.status.InPlace}};
      g["complete"] = gw.read && gw.status.Complete;
      g["ipv6"] = gw.read && gw.status.InPlace ? ojson(gateway::IPv6ModeName(gw.status.IPv6)) : ojson(nullptr);
      g["stranded"] = gw.stranded();
      out["gateway"] = g;
    }
    if (footprint) {
      auto orNull = [](int64_t v) { return v < 0 ? ojson(nullptr) : ojson(v); };
      out["core"] = ojson{{"pid", footprint->pid},
                          {"rssBytes", orNull(footprint->rssBytes)},
                          {"memLimitBytes", orNull(footprint->memLimitBytes)}};
    }
    if (!loggedIn) {
      if (auto p = st.LoadPendingLogin()) out["loginPending"] = pendingJSON(*p, false);
    }
    return printJSON(out);
  }

  std::string servers;
  if (state.DNSMode == "custom" && !state.DNSServers.empty())
    servers = " (" + joinStrings(state.DNSServers, ", ") + ")";
  infof("Running:   %s", running ? "yes" : "no");
  if (!credsProblem.empty()) infof("Logged in: %s", credsProblem);
  else infof("Logged in: %s", loggedIn ? "yes" : "no");
  infof("Mode:      %s", mode);
  infof("Node:      %s", node);
  infof("Traffic:   up %s / down %s", humanBytes(traffic.Upload), humanBytes(traffic.Download));
  infof("Proxy:     %s:%d (HTTP + SOCKS5%s)", "127.0.0.1", brand::MixedPort(),
        state.AllowLAN ? ", LAN allowed" : ", local only");
  infof("DNS:       %s%s hijack=%s", state.DNSMode, servers, state.DNSNoHijack ? "no" : "yes");
  if (profileKnown) infof("Profile:   %s", profileLine(profile, runtime::ClockNow()));
  if (tun && !state.TunIPv6.empty())
    infof("IPv6:      %s", state.TunIPv6 == "tunnel" ? "through the tunnel"
                                                     : "none on this machine (no global address at the start)");
  if (tun)
    infof("Bypass:    %s%s", state.Bypassed.empty() ? std::string("none") : joinStrings(state.Bypassed, ", "),
          state.NoAutoBypass ? " (interface detection off)" : "");
  if (gwShown) infof("Gateway:   %s", gatewayText(gw));
  if (footprint) infof("Core:      %s", coreLine(*footprint));
  infof("Data dir:  %s", st.Dir);
  if (stranded)
    warnf("the desktop proxy still points at 127.0.0.1:%d but no core of ours runs; run `%s down` to give it back",
          brand::MixedPort(), brand::CLIName);
  if (gw.stranded())
    warnf("gateway rules are in place but no core of ours runs: the LAN is sent to listeners that are gone; run "
          "`%s gateway remove` (or `%s up`)",
          brand::CLIName, brand::CLIName);
  return {};
}

}  // namespace

Command StatusCommand() {
  return {
      .word = "status",
      .usage = {{{"[--json]"}, {"running / mode / node / traffic / dns / data dir"}}},
      .run = status,
      .network = false,
  };
}

}  // namespace zol::cmd
