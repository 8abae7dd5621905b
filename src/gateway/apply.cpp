// Putting the rule set in, taking it out, and reading back what is in: each
// backend and family one load on standard input, the policy routing over
// netlink, the bridge sysctls by /proc.
#include <sys/socket.h>
#include <sys/wait.h>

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

Present readPresent(const Machine& m, bool counters) {
  Present p;
  if (m.NftWorks) {
    auto r = detail::RunTool({m.Nft, "list", "table", "inet", "zol"}, "");
    if (r && WIFEXITED(r->Status) && WEXITSTATUS(r->Status) == 0) p.nft = detail::ParseNftListing(r->Stdout);
  }
  auto save = [&](const std::string& tool, Family f, bool& read, detail::IptablesListing& out) {
    if (tool.empty()) return;
    std::vector<std::string> argv = {tool};
    if (counters) argv.push_back("-c");
    auto r = detail::RunTool(argv, "");
    if (!r || !WIFEXITED(r->Status) || WEXITSTATUS(r->Status) != 0) return;
    read = true;
    out = detail::ParseIptablesListing(r->Stdout, f);
  };
  save(m.IptablesSave, Family::V4, p.ipt4Read, p.ipt4);
  save(m.Ip6tablesSave, Family::V6, p.ipt6Read, p.ipt6);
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
  Present p = readPresent(m, false);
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
