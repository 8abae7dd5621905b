// gateway: the router's firewall rules of gateway mode, as the firewall
// itself holds them (status), put in again for the running core (apply: what
// the router's firewall hooks call after a firewall restart or a WAN
// redial), or taken out (remove).
#include "base/strings.h"
#include "brand/brand.h"
#include "cmd/commands.h"
#include "console.h"

namespace zol::cmd {
namespace {

std::string rulesLine(const runtime::Runtime::GatewayView& v) {
  if (!v.read) return "unknown (" + v.readError + ")";
  const gateway::Status& s = v.status;
  if (!s.InPlace) return "not in place";
  std::string out = sprintf("in place (%s)", gateway::BackendName(s.Firewall));
  if (!s.Complete) out += ", incomplete: missing " + joinStrings(s.Missing, ", ");
  return out;
}

// The stranded-rules warning shared by gateway status and status.
void warnStranded(const runtime::Runtime::GatewayView& v) {
  if (!v.stranded()) return;
  warnf("gateway rules are in place but no core of ours runs: the LAN is sent to listeners that are gone; run `%s "
        "gateway remove` (or `%s up`)",
        brand::CLIName, brand::CLIName);
}

ojson viewJSON(const store::State& state, const runtime::Runtime::GatewayView& v) {
  ojson out = ojson::object();
  out["enabled"] = v.enabled;
  out["firewall"] = state.Firewall.empty() ? "auto" : state.Firewall;
  ojson named = ojson::array();
  for (const auto& n : state.LanIfs) named.push_back(n);
  out["lanInterfacesNamed"] = named;
  out["coreRunning"] = v.coreRuns;
  if (!v.read) {
    out["rules"] = nullptr;
    out["error"] = v.readError;
    return out;
  }
  const gateway::Status& s = v.status;
  ojson missing = ojson::array();
  for (const auto& m : s.Missing) missing.push_back(m);
  ojson lan = ojson::array();
  for (const auto& n : s.LanInterfaces) lan.push_back(n);
  out["rules"] = ojson{{"inPlace", s.InPlace},
                       {"complete", s.Complete},
                       {"backend", s.InPlace ? ojson(gateway::BackendName(s.Firewall)) : ojson(nullptr)},
                       {"missing", missing},
                       {"lanInterfaces", lan},
                       {"tproxy", s.TProxy},
                       {"ipv6", gateway::IPv6ModeName(s.IPv6)},
                       {"dnsHijack", s.DnsHijack},
                       {"caught", ojson{{"ipv4", s.Caught4}, {"ipv6", s.Caught6}}},
                       {"refusedIPv6", s.Refused6},
                       {"bridgeNetfilterOff", s.BridgeNfOff}};
  out["stranded"] = v.stranded();
  return out;
}

Result<void> status(App& app, Args&) {
  store::State state = app.st->LoadState();
  auto v = app.Run().ViewGateway(state, true);
  app.Show();
  if (app.g.json) return printJSON(viewJSON(state, v));
  infof("Gateway:   %s", v.enabled ? "on" : "off");
  infof("Firewall:  %s", state.Firewall.empty() ? "auto" : state.Firewall);
  if (v.read && v.status.InPlace) {
    const gateway::Status& s = v.status;
    infof("LAN:       %s", s.LanInterfaces.empty() ? std::string("none") : joinStrings(s.LanInterfaces, ", "));
    infof("Rules:     %s", rulesLine(v));
    infof("Catching:  TCP%s%s", s.TProxy ? " and UDP (TPROXY)" : " (redirect; UDP direct)",
          s.DnsHijack ? ", DNS to the core" : "");
    infof("IPv6:      %s", gateway::IPv6ModeName(s.IPv6));
    infof("Packets:   %d caught (IPv4), %d caught (IPv6), %d IPv6 refused", (long long)s.Caught4,
          (long long)s.Caught6, (long long)s.Refused6);
  } else {
    if (!state.LanIfs.empty()) infof("LAN:       %s (named)", joinStrings(state.LanIfs, ", "));
    infof("Rules:     %s", rulesLine(v));
  }
  infof("Core:      %s", v.coreRuns ? "running" : "not running");
  warnStranded(v);
  return {};
}

Result<void> apply(App& app, Args&) {
  auto r = app.Run().ReapplyGateway();
  app.Show();
  if (!r) return fail(r.error());
  if (*r) infof("gateway rules applied");
  else infof("gateway is off or no core of ours runs; nothing to apply");
  return {};
}

Result<void> remove(App& app, Args&) {
  store::State state = app.st->LoadState();
  auto r = app.Run().RemoveGateway(state, true);
  app.Show();
  if (!r) return fail(r.error());
  infof("gateway rules removed");
  return {};
}

Result<void> unknown(App&, Args& a) { return UnknownSubcommand("gateway", a.pos.empty() ? "" : a.pos[0]); }

}  // namespace

Command GatewayCommand() {
  return {
      .word = "gateway",
      .usage = {{{"[status] [--json] | apply | remove"},
                 {"Router firewall rules of --gateway (root): show / re-apply / remove"}}},
      .run = unknown,
      .subs = {{"status", {}, status}, {"apply", {}, apply}, {"remove", {}, remove}},
      .defaultSub = "status",
      .network = false,
  };
}

}  // namespace zol::cmd
