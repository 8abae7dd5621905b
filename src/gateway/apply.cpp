// Putting the rule set in, taking it out, and reading back what is in: each
// backend and family one load on standard input, the policy routing over
// netlink, the bridge sysctls by /proc.
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>

#include "gateway/gateway.h"
#include "gateway/internal.h"

namespace zol::gateway {

namespace {

constexpr const char* brnf4 = "/proc/sys/net/bridge/bridge-nf-call-iptables";
constexpr const char* brnf6 = "/proc/sys/net/bridge/bridge-nf-call-ip6tables";

// What of ours each backend holds now.
struct Present {
  detail::NftListing nft;
  bool ipt4Read = false, ipt6Read = false;
  detail::IptablesListing ipt4, ipt6;
  bool any4() const { return !ipt4.Present.Chains.empty() || !ipt4.Present.Jumps.empty(); }
  bool any6() const { return !ipt6.Present.Chains.empty() || !ipt6.Present.Jumps.empty(); }
  bool bridgeNf4() const { return nft.BridgeNf4 || ipt4.BridgeNf4; }
  bool bridgeNf6() const { return nft.BridgeNf6 || ipt4.BridgeNf6; }
};

// Reads what of ours each backend holds, the tools run side by side. The
// nft table is read only when it can tell something a load needs (wantNft).
Present readPresent(const Machine& m, bool counters, bool wantNft = true) {
  Present p;
  std::vector<std::vector<std::string>> argvs;
  int nft = -1, ipt4 = -1, ipt6 = -1;
  if (m.NftWorks && wantNft) {
    nft = int(argvs.size());
    argvs.push_back({m.Nft, "list", "table", "inet", "zol"});
  }
  auto save = [&](const std::string& tool, int& at) {
    if (tool.empty()) return;
    at = int(argvs.size());
    argvs.push_back({tool});
    if (counters) argvs.back().push_back("-c");
  };
  save(m.IptablesSave, ipt4);
  save(m.Ip6tablesSave, ipt6);
  auto out = detail::RunTools(argvs);
  auto ok = [&](int at) {
    return at >= 0 && out[size_t(at)] && WIFEXITED(out[size_t(at)]->Status) && WEXITSTATUS(out[size_t(at)]->Status) == 0;
  };
  if (ok(nft)) p.nft = detail::ParseNftListing(out[size_t(nft)]->Stdout);
  if (ok(ipt4)) {
    p.ipt4Read = true;
    p.ipt4 = detail::ParseIptablesListing(out[size_t(ipt4)]->Stdout, Family::V4);
  }
  if (ok(ipt6)) {
    p.ipt6Read = true;
    p.ipt6 = detail::ParseIptablesListing(out[size_t(ipt6)]->Stdout, Family::V6);
  }
  return p;
}

// Takes out of each backend what p found there.
Result<void> removeFound(const Machine& m, const Present& p, bool nft, bool ipt) {
  if (nft && p.nft.Table) {
    if (auto ok = detail::RunLoad({m.Nft, "-f", "-"}, RenderNftRemove()); !ok) return fail(ok.error());
  }
  if (ipt && p.any4()) {
    auto ok = detail::RunLoad({m.IptablesRestore, "--noflush"}, RenderIptablesRemove(p.ipt4.Present));
    if (!ok) return fail(ok.error());
  }
  if (ipt && p.any6() && !m.Ip6tablesRestore.empty()) {
    auto ok = detail::RunLoad({m.Ip6tablesRestore, "--noflush"}, RenderIptablesRemove(p.ipt6.Present));
    if (!ok) return fail(ok.error());
  }
  return {};
}

Result<void> restoreBridgeNf(bool held4, bool held6, std::vector<std::string>& warnings) {
  Result<void> out;
  if (held4) {
    if (auto ok = detail::WriteSysctl(brnf4, 1); !ok) out = ok;
  }
  if (held6) {
    if (auto ok = detail::WriteSysctl(brnf6, 1); !ok) out = ok;
  }
  return out;
}

}  // namespace

Result<Applied> Apply(const RuleSet& in, const Machine& m) {
  if (!m.Root) return fail(ErrNotRoot);
  // Our nft table matters before a load only for the bridge sysctls we may
  // already hold off (one that reads 0 now); the nft load replaces the
  // table whatever it holds.
  bool held = m.BridgeNfIptables == 0 || m.BridgeNfIp6tables == 0;
  Present p = readPresent(m, false, held || in.Firewall != Backend::Nft);
  RuleSet rs = in;
  // A sysctl we already hold off keeps its old value recorded.
  rs.BridgeNfOff4 = rs.BridgeNfOff4 || p.bridgeNf4();
  rs.BridgeNfOff6 = rs.BridgeNfOff6 || p.bridgeNf6();
  Applied out;
  out.Firewall = rs.Firewall;
  out.Warnings = rs.Warnings;

  if (rs.Firewall == Backend::Nft) {
    if (auto ok = detail::RunLoad({m.Nft, "-f", "-"}, RenderNft(rs)); !ok) return fail(ok.error());
    if (auto ok = removeFound(m, p, false, true); !ok)
      out.Warnings.push_back("old iptables rules could not be removed: " + ok.error().message());
  } else {
    auto v4 = detail::RunLoad({m.IptablesRestore, "--noflush"}, RenderIptables(rs, Family::V4, p.ipt4.Present));
    if (!v4) return fail(v4.error());
    if (!m.Ip6tablesRestore.empty()) {
      auto v6 = detail::RunLoad({m.Ip6tablesRestore, "--noflush"}, RenderIptables(rs, Family::V6, p.ipt6.Present));
      if (!v6) {
        std::vector<std::string> ignored;
        (void)Remove(m, &ignored);
        return fail(v6.error());
      }
    }
    if (auto ok = removeFound(m, p, true, false); !ok)
      out.Warnings.push_back("the old nftables table could not be removed: " + ok.error().message());
  }

  // The policy routing: where TPROXY is used, for each family it catches.
  auto routing = [&]() -> Result<void> {
    if (rs.TProxy) {
      if (auto ok = detail::SetPolicyRouting(AF_INET, rs); !ok) return ok;
    } else if (auto ok = detail::ClearPolicyRouting(AF_INET, rs.Table); !ok) {
      return ok;
    }
    if (rs.TProxy && rs.IPv6 == IPv6Mode::Catch) return detail::SetPolicyRouting(AF_INET6, rs);
    return detail::ClearPolicyRouting(AF_INET6, rs.Table);
  };
  if (auto ok = routing(); !ok) {
    std::vector<std::string> ignored;
    (void)Remove(m, &ignored);
    return fail(ok.error());
  }

  if (rs.BridgeNfOff4 && m.BridgeNfIptables == 1) {
    if (auto ok = detail::WriteSysctl(brnf4, 0); !ok) out.Warnings.push_back(ok.error().message());
  }
  if (rs.BridgeNfOff6 && m.BridgeNfIp6tables == 1) {
    if (auto ok = detail::WriteSysctl(brnf6, 0); !ok) out.Warnings.push_back(ok.error().message());
  }
  return out;
}

Result<void> Remove(const Machine& m, std::vector<std::string>* warnings) {
  if (!m.Root) return fail(ErrNotRoot);
  std::vector<std::string> local;
  std::vector<std::string>& warn = warnings ? *warnings : local;
  Present p = readPresent(m, false);
  Result<void> out = removeFound(m, p, true, true);
  for (int family : {AF_INET, AF_INET6}) {
    auto ok = detail::ClearPolicyRouting(family, kDefaultTable);
    if (!ok && out) out = ok;
  }
  if (auto ok = restoreBridgeNf(p.bridgeNf4(), p.bridgeNf6(), warn); !ok) {
    if (out) {
      warn.push_back("bridge sysctl not given back: " + ok.error().message());
    }
  }
  return out;
}

Result<void> Remove(std::vector<std::string>* warnings) {
  auto m = ReadMachine();
  if (!m) return fail(m.error());
  return Remove(*m, warnings);
}

Result<Status> Read(const Machine& m) {
  if (!m.Root) return fail(ErrNotRoot);
  if (!m.NftWorks && m.IptablesSave.empty())
    return fail(Error::WithCause("neither nft nor iptables-save works here", ErrNoFirewall));
  Present p = readPresent(m, true);
  detail::PolicyState r4 = detail::ReadPolicyRouting(AF_INET, kDefaultTable);
  detail::PolicyState r6 = detail::ReadPolicyRouting(AF_INET6, kDefaultTable);
  Status st;
  auto needRouting = [&](bool v4, bool v6) {
    if (v4 && !r4.Rule) st.Missing.push_back("ip rule (IPv4)");
    if (v4 && !r4.Route) st.Missing.push_back("local route (IPv4)");
    if (v6 && !r6.Rule) st.Missing.push_back("ip rule (IPv6)");
    if (v6 && !r6.Route) st.Missing.push_back("local route (IPv6)");
  };
  if (p.nft.Table) {
    st.Firewall = Backend::Nft;
    st.LanInterfaces = p.nft.LanInterfaces;
    st.TProxy = p.nft.TProxy;
    st.IPv6 = p.nft.Catch6 ? IPv6Mode::Catch : IPv6Mode::Reject;
    st.DnsHijack = p.nft.DnsHijack;
    st.Caught4 = p.nft.Caught4;
    st.Caught6 = p.nft.Caught6;
    st.Refused6 = p.nft.Refused6;
    needRouting(st.TProxy, st.TProxy && p.nft.Catch6);
  } else if (p.any4() || p.any6()) {
    st.Firewall = Backend::Iptables;
    st.LanInterfaces = p.ipt4.LanInterfaces;
    st.TProxy = p.ipt4.TProxy;
    st.IPv6 = p.ipt6.Catch ? IPv6Mode::Catch : IPv6Mode::Reject;
    st.DnsHijack = p.ipt4.DnsHijack || p.ipt6.DnsHijack;
    st.Caught4 = p.ipt4.Caught;
    st.Caught6 = p.ipt6.Caught;
    st.Refused6 = p.ipt6.Refused;
    for (const std::string& what : p.ipt4.Missing) st.Missing.push_back(what + " (IPv4)");
    if (p.ipt6Read) {
      for (const std::string& what : p.ipt6.Missing) st.Missing.push_back(what + " (IPv6)");
    }
    needRouting(st.TProxy, st.TProxy && p.ipt6.Catch);
  } else if (r4.Rule || r4.Route || r6.Rule || r6.Route) {
    st.Missing.push_back("firewall rules");
  }
  // Switched back on behind our back (a container engine starting): TPROXY
  // through the bridge fails silently until the next apply.
  if (st.Firewall != Backend::Auto && st.TProxy) {
    if (detail::ReadSysctl(brnf4) == 1) st.Missing.push_back("net.bridge.bridge-nf-call-iptables off");
    if (detail::ReadSysctl(brnf6) == 1 && st.IPv6 == IPv6Mode::Catch)
      st.Missing.push_back("net.bridge.bridge-nf-call-ip6tables off");
  }
  std::sort(st.LanInterfaces.begin(), st.LanInterfaces.end());
  st.InPlace = st.Firewall != Backend::Auto || r4.Rule || r4.Route || r6.Rule || r6.Route;
  st.Complete = st.Firewall != Backend::Auto && st.Missing.empty();
  st.BridgeNfOff = p.bridgeNf4() || p.bridgeNf6();
  return st;
}

Result<Status> Read() {
  auto m = ReadMachine();
  if (!m) return fail(m.error());
  return Read(*m);
}

}  // namespace zol::gateway
