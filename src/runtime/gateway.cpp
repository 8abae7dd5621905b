// The router's gateway around the core: the firewall's plan made from the
// stored settings, the core's listeners placed where the plan sends the
// LAN's packets, the rules put in once those listeners answer and taken out
// before the core stops.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "core/core.h"
#include "runtime/runtime.h"

namespace zol::runtime {

using namespace std::chrono_literals;

namespace {

// The port of the core's DNS listener (on loopback without the gateway).
constexpr int kDNSPort = 1053;
constexpr size_t kRuntimeCap = 64 << 20;

gateway::Settings settingsOf(const store::State& st, const std::string& fake4, const std::string& fake6) {
  gateway::Settings g;
  if (auto b = gateway::ParseBackend(st.Firewall.empty() ? "auto" : st.Firewall)) g.Firewall = *b;
  g.LanInterfaces = st.LanIfs;
  g.Bypass = st.Bypass;
  g.AutoBypass = !st.NoAutoBypass;
  if (!fake4.empty()) g.FakeIPRange = fake4;
  g.FakeIPRange6 = fake6;
  g.RedirPort = uint16_t(st.RedirPort);
  g.TProxyPort = uint16_t(st.TProxyPort);
  g.DnsPort = kDNSPort;
  g.DnsHijack = !st.DNSNoHijack;
  return g;
}

// The TCP listening sockets' inodes on port, from the kernel's tables.
std::set<std::string> tcpListenerInodes(int port) {
  std::set<std::string> out;
  std::string want = sprintf("%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    if (!readWholeFile(table, text)) continue;
    for (const std::string& line : splitString(text, "\n")) {
      std::vector<std::string_view> f = splitFields(line);
      if (f.size() < 10 || f[3] != "0A") continue;
      auto colon = f[1].rfind(':');
      if (colon == std::string_view::npos || !equalFoldASCII(f[1].substr(colon + 1), want)) continue;
      out.insert(std::string(f[9]));
    }
  }
  return out;
}

// Every port has a TCP listener of pid.
bool listening(pid_t pid, const std::vector<int>& ports) {
  auto mine = core::SocketInodes(pid);
  if (!mine) return false;
  for (int port : ports) {
    auto ls = tcpListenerInodes(port);
    if (std::none_of(ls.begin(), ls.end(), [&](const std::string& i) { return mine->count(i) != 0; }))
      return false;
  }
  return true;
}

}  // namespace

Result<gateway::Machine> Runtime::GatewayMachine() {
  auto now = std::chrono::steady_clock::now();
  if (!machine_ || now - machineAt_ > 5s) {
    auto m = gateway::ReadMachine();
    if (!m) return fail(m.error());
    machine_ = std::move(*m);
    machineAt_ = now;
  }
  return *machine_;
}

Result<gateway::RuleSet> Runtime::PlanGateway(const store::State& state, const std::string& fake4,
                                              const std::string& fake6) {
  auto m = GatewayMachine();
  if (!m) return fail(m.error());
  return gateway::Plan(settingsOf(state, fake4, fake6), *m);
}

patch::GatewayListen GatewayListeners(const gateway::RuleSet& rs, const gateway::Machine& m) {
  patch::GatewayListen l;
  l.RoutingMark = int(rs.RoutingMark);
  bool v6 = rs.IPv6 == gateway::IPv6Mode::Catch;
  // TPROXY hands the packet to the transparent socket on loopback, which no
  // other host can reach.
  if (rs.TProxy) {
    l.TProxy.push_back("127.0.0.1");
    if (v6) l.TProxy.push_back("::1");
  }
  // REDIRECT and the DNS redirect reach the address of the LAN interface the
  // packet came in on.
  std::vector<std::string> lan4, lan6;
  for (const auto& name : rs.LanInterfaces) {
    for (const auto& i : m.Interfaces) {
      if (i.Name != name) continue;
      for (const auto& a : i.Addresses) {
        if (!a.V6) lan4.push_back(a.IP);
        else if (a.Global) lan6.push_back(a.IP);
      }
    }
  }
  if (!rs.TProxy) {
    l.Redir = lan4;
    if (v6) l.Redir.insert(l.Redir.end(), lan6.begin(), lan6.end());
  }
  if (rs.DnsHijack) {
    // The core has one DNS listener. With one LAN address and IPv6 refused
    // it waits there alone. IPv6 DNS redirected to the LAN's IPv6 address, or
    // several LAN addresses each redirected to their own, need the wildcard
    // (both families); the firewall drops what reaches our listener ports
    // from anywhere but the LAN and loopback.
    if (lan4.size() == 1 && !v6) l.DNS = sprintf("%s:%d", lan4[0], kDNSPort);
    else l.DNS = sprintf("[::]:%d", kDNSPort);
  }
  return l;
}

Result<void> Runtime::ApplyGateway(Session& s, pid_t pid) {
  auto rs = PlanGateway(s.state, s.res.FakeIP4, s.res.FakeIP6);
  if (!rs) return fail(rs.error());
  // The rules go in only once the listeners they send packets to answer:
  // a rule pointing at nothing would leave the LAN without internet.
  patch::GatewayListen l = GatewayListeners(*rs, *machine_);
  std::vector<int> ports;
  if (!l.TProxy.empty()) ports.push_back(s.state.TProxyPort);
  if (!l.Redir.empty()) ports.push_back(s.state.RedirPort);
  if (!l.DNS.empty()) ports.push_back(kDNSPort);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!listening(pid, ports)) {
    if (!core::Alive(pid)) return failf("the core exited before its gateway listeners opened");
    if (std::chrono::steady_clock::now() >= deadline) {
      std::vector<std::string> names;
      for (int p : ports) names.push_back(std::to_string(p));
      return failf("the core's gateway listeners (ports %s) did not open in time", joinStrings(names, ", "));
    }
    std::this_thread::sleep_for(10ms);
  }
  s.state.GatewayApplied = true;
  if (auto w = st_.SaveState(s.state); !w) return fail(w.error());
  auto m = GatewayMachine();
  if (!m) return fail(m.error());
  auto a = gateway::Apply(*rs, *m);
  if (!a) return failf("gateway: %w", a.error());
  for (auto& w : a->Warnings) notes_.WarnOnce("gateway:" + w, "gateway: " + w);
  s.gateway = sprintf("%s %s ipv6=%s", gateway::BackendName(a->Firewall), joinStrings(rs->LanInterfaces, ","),
                      gateway::IPv6ModeName(rs->IPv6));
  return {};
}

Result<bool> Runtime::ReapplyGateway() {
  store::State state = st_.LoadState();
  if (!state.Gateway || RunningSecret().empty()) return false;
  std::string fake4, fake6;
  if (auto cfg = store::ReadRecord(st_.RuntimeDir(), "runtime.yaml", kRuntimeCap, true)) {
    if (auto r = patch::FakeIPRanges(*cfg)) std::tie(fake4, fake6) = *r;
  }
  auto rs = PlanGateway(state, fake4, fake6);
  if (!rs) return fail(rs.error());
  if (!state.GatewayApplied) {
    state.GatewayApplied = true;
    if (auto w = st_.SaveState(state); !w) return fail(w.error());
  }
  auto a = gateway::Apply(*rs, *machine_);
  if (!a) return fail(a.error());
  for (auto& w : a->Warnings) notes_.WarnOnce("gateway:" + w, "gateway: " + w);
  return true;
}

Result<void> Runtime::RemoveGateway(store::State& state, bool force) {
  if (!state.GatewayApplied && !force) return {};
  machine_.reset();  // the tools and links as they are now
  auto m = GatewayMachine();
  if (!m) return failf("remove gateway rules: %w", m.error());
  std::vector<std::string> warnings;
  auto r = gateway::Remove(*m, &warnings);
  for (auto& w : warnings) notes_.Warn("gateway: " + w);
  if (!r) return failf("remove gateway rules: %w", r.error());
  if (state.GatewayApplied) {
    state.GatewayApplied = false;
    SaveStateOrWarn(state);
  }
  return {};
}

Result<gateway::Status> Runtime::GatewayStatus() {
  auto m = GatewayMachine();
  if (!m) return fail(m.error());
  return gateway::Read(*m);
}

Runtime::GatewayView Runtime::ViewGateway(const store::State& state, bool always) {
  GatewayView v;
  v.enabled = state.Gateway;
  v.coreRuns = CoreRuns();
  if (!always && !state.Gateway && !state.GatewayApplied) return v;
  auto st = GatewayStatus();
  if (st) {
    v.read = true;
    v.status = std::move(*st);
  } else {
    v.readError = st.error().message();
  }
  return v;
}

}  // namespace zol::runtime
