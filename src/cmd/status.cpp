// status: whether our core runs, who is signed in, and the run settings;
// live mode, node and traffic from the core when it answers.
#include <chrono>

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

Result<void> status(App& app, Args&) {
  store::Store& st = *app.st;
  store::State state = st.LoadState();
  auto creds = st.LoadCredentials();
  bool loggedIn = creds.has_value();
  // Credentials that are there but cannot be read are reported as such.
  std::string credsProblem;
  if (!creds && creds.error().message() != store::ErrNotLoggedIn.message()) credsProblem = creds.error().message();
  bool running = false;
  std::string mode = state.Mode;
  std::string node = state.Node.empty() ? "auto" : state.Node;
  ctl::Totals traffic;

  if (std::string secret = app.Run().RunningSecret(); !secret.empty()) {
    running = true;
    ctl::Client c = ctl::Client::New(secret);
    Context ctx = Context::Background().WithTimeout(8s);
    if (auto m = c.Mode(ctx); m && !m->empty()) mode = *m;
    if (auto n = c.Now(ctx, mainGroup(state)); n && !n->empty()) node = *n;
    if (auto t = c.Traffic(ctx)) traffic = *t;
  } else {
    // A core of ours that is alive but does not answer still runs.
    pid_t pid = core::ReadPid(st.Path(core::CorePidFile));
    running = pid > 0 && core::Alive(pid) && core::Owned(pid, st.Dir);
  }
  node = scrub::Text(node);
  // The desktop proxy still points here while nothing of ours answers on it.
  const bool stranded = state.ProxySet && !running && app.Run().ProxyStranded();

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
  infof("Data dir:  %s", st.Dir);
  if (stranded)
    warnf("the desktop proxy still points at 127.0.0.1:%d but no core of ours runs; run `%s down` to give it back",
          brand::MixedPort(), brand::CLIName);
  return {};
}

}  // namespace

Command StatusCommand() {
  return {
      .word = "status",
      .usage = {{{"[--json]"}, {"running / mode / node / traffic / dns / data dir"}}},
      .run = status,
  };
}

}  // namespace zol::cmd
