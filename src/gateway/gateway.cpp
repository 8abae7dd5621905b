// Names and values of the gateway's settings, and the rule set computed
// from them and from what the machine has.
#include "gateway/gateway.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "gateway/internal.h"
#include "patch/patch.h"

namespace zol::gateway {

const Error ErrNotRoot = Error::Sentinel("the gateway needs root");
const Error ErrNoFirewall = Error::Sentinel("no firewall backend");

std::string_view BackendName(Backend b) {
  switch (b) {
    case Backend::Nft: return "nft";
    case Backend::Iptables: return "iptables";
    case Backend::Auto: break;
  }
  return "auto";
}

Result<Backend> ParseBackend(std::string_view text) {
  for (Backend b : {Backend::Auto, Backend::Nft, Backend::Iptables}) {
    if (text == BackendName(b)) return b;
  }
  return failf("unknown firewall %q (auto, nft or iptables)", text);
}

std::string_view IPv6ModeName(IPv6Mode m) { return m == IPv6Mode::Catch ? "caught" : "refused"; }

namespace detail {

bool Net::contains(const Net& o) const {
  if (v6 != o.v6 || o.prefix < prefix) return false;
  int full = prefix / 8, rest = prefix % 8;
  if (std::memcmp(addr, o.addr, size_t(full)) != 0) return false;
  if (rest == 0) return true;
  unsigned char m = (unsigned char)(0xFF00 >> rest);
  return (addr[full] & m) == (o.addr[full] & m);
}

std::string Net::text() const {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, addr, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(prefix);
}

std::optional<Net> ParseNet(std::string_view s) {
  int prefix = -1;
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    std::string_view p = s.substr(slash + 1);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    prefix = std::stoi(std::string(p));
    s = s.substr(0, slash);
  }
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  Net n;
  if (::inet_pton(AF_INET, buf, n.addr) == 1) {
    n.v6 = false;
  } else if (::inet_pton(AF_INET6, buf, n.addr) == 1) {
    n.v6 = true;
  } else {
    return std::nullopt;
  }
  int bits = n.v6 ? 128 : 32;
  n.prefix = prefix < 0 ? bits : prefix;
  if (n.prefix > bits) return std::nullopt;
  for (int i = 0; i < bits / 8; i++) n.addr[i] &= (unsigned char)(0xFF00 >> std::clamp(n.prefix - i * 8, 0, 8));
  return n;
}

std::vector<Net> Normalize(std::vector<Net> nets) {
  std::sort(nets.begin(), nets.end(), [](const Net& a, const Net& b) {
    if (a.v6 != b.v6) return !a.v6;
    if (int c = std::memcmp(a.addr, b.addr, 16)) return c < 0;
    return a.prefix < b.prefix;
  });
  // Sorted so, a network that covers another comes before it, and the kept
  // ones are disjoint: only the last kept one can cover the next.
  std::vector<Net> out;
  out.reserve(nets.size());
  for (const Net& n : nets) {
    if (!out.empty() && out.back().contains(n)) continue;
    out.push_back(n);
  }
  return out;
}

bool PrivateIPv4(std::string_view ip) {
  auto n = ParseNet(ip);
  if (!n || n->v6) return false;
  for (std::string_view r : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) {
    if (ParseNet(r)->contains(*n)) return true;
  }
  return false;
}

bool OverlayLink(std::string_view name) {
  if (name.starts_with("br-")) {
    // A container network's bridge is "br-" and twelve hex digits; other
    // bridges of that form are the router's own (br-lan, br-guest).
    std::string_view id = name.substr(3);
    return id.size() == 12 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }
  return patch::OverlayInterface(name);
}

}  // namespace detail

namespace {

using detail::Net;

constexpr std::string_view reserved4[] = {"0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10",
                                          "127.0.0.0/8",    "169.254.0.0/16", "172.16.0.0/12",
                                          "192.168.0.0/16", "224.0.0.0/4",    "240.0.0.0/4"};
constexpr std::string_view reserved6[] = {"::1/128", "fc00::/7", "fe80::/10", "ff00::/8"};

const Interface* findInterface(const Machine& m, std::string_view name) {
  for (const Interface& i : m.Interfaces) {
    if (i.Name == name) return &i;
  }
  return nullptr;
}

// Letters, digits and "._-", at most 15: what the firewall's text can hold
// without quoting trouble.
bool plainName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool carriesDefault(const Machine& m, std::string_view name) {
  return std::find(m.DefaultRoute.begin(), m.DefaultRoute.end(), name) != m.DefaultRoute.end();
}

// Interfaces with a private IPv4 address that carry no default route and are
// neither loopback nor an overlay or container link.
std::vector<std::string> findLan(const Machine& m) {
  std::vector<std::string> out;
  for (const Interface& i : m.Interfaces) {
    if (i.Loopback || !plainName(i.Name) || detail::OverlayLink(i.Name) || carriesDefault(m, i.Name)) continue;
    bool priv = std::any_of(i.Addresses.begin(), i.Addresses.end(),
                            [](const Address& a) { return !a.V6 && detail::PrivateIPv4(a.IP); });
    if (priv) out.push_back(i.Name);
  }
  return out;
}

Result<Backend> chooseBackend(Backend want, const Machine& m) {
  bool ipt = !m.IptablesRestore.empty() && !m.IptablesSave.empty();
  switch (want) {
    case Backend::Nft:
      if (m.NftWorks) return Backend::Nft;
      return fail(Error::WithCause(m.Nft.empty() ? "nft is not installed" : "nft does not work here (no nftables in the kernel)",
                                   ErrNoFirewall));
    case Backend::Iptables:
      if (ipt) return Backend::Iptables;
      return fail(Error::WithCause("iptables-restore is not installed", ErrNoFirewall));
    case Backend::Auto:
      if (m.NftWorks) return Backend::Nft;
      if (ipt) return Backend::Iptables;
      break;
  }
  return fail(Error::WithCause("neither nft nor iptables works here", ErrNoFirewall));
}

}  // namespace

Result<RuleSet> Plan(const Settings& s, const Machine& m) {
  if (!m.Root) return fail(ErrNotRoot);
  auto backend = chooseBackend(s.Firewall, m);
  if (!backend) return fail(backend.error());
  RuleSet rs;
  rs.Firewall = *backend;

  if (s.RedirPort == 0 || s.TProxyPort == 0 || (s.DnsHijack && s.DnsPort == 0))
    return failf("the gateway needs the redirect, TPROXY and DNS ports");
  if (s.MarkMask == 0 || (s.Mark & ~s.MarkMask) != 0 || (s.Mark & s.MarkMask) == 0)
    return failf("invalid firewall mark 0x%x/0x%x", s.Mark, s.MarkMask);
  if ((s.RoutingMark & s.MarkMask) == (s.Mark & s.MarkMask))
    return failf("the core's routing mark 0x%x would match the gateway's mark 0x%x/0x%x", s.RoutingMark, s.Mark,
                 s.MarkMask);
  if (s.Table == 0 || (s.Table >= 253 && s.Table <= 255)) return failf("invalid routing table %d", s.Table);

  // The LAN interfaces, named or found. Their names go into the rules'
  // text, so only plain names are taken.
  if (!s.LanInterfaces.empty()) {
    for (const std::string& name : s.LanInterfaces) {
      if (!findInterface(m, name)) return failf("no LAN interface %q", name);
      if (!plainName(name)) return failf("invalid LAN interface name %q", name);
      if (std::find(rs.LanInterfaces.begin(), rs.LanInterfaces.end(), name) == rs.LanInterfaces.end())
        rs.LanInterfaces.push_back(name);
    }
  } else {
    rs.LanInterfaces = findLan(m);
    if (rs.LanInterfaces.empty())
      return failf("no LAN interface found (none with a private IPv4 address but the default route's; name one with --lan-if)");
  }

  // What stays direct: reserved ranges, the LAN's networks, the overlay
  // links' networks and the bypass list.
  std::vector<Net> direct;
  for (auto r : reserved4) direct.push_back(*detail::ParseNet(r));
  for (auto r : reserved6) direct.push_back(*detail::ParseNet(r));
  std::vector<patch::InterfaceAddr> overlays;
  bool anyV6 = false;
  for (const Interface& i : m.Interfaces) {
    bool lan = std::find(rs.LanInterfaces.begin(), rs.LanInterfaces.end(), i.Name) != rs.LanInterfaces.end();
    for (const Address& a : i.Addresses) {
      if (a.V6 && !i.Loopback) anyV6 = true;
      if (lan) {
        if (auto n = detail::ParseNet(a.IP + "/" + std::to_string(a.Prefix))) direct.push_back(*n);
      }
      if (s.AutoBypass && detail::OverlayLink(i.Name)) overlays.push_back({i.Name, a.IP, a.Prefix});
    }
  }
  std::vector<std::string> own;
  own.reserve(s.Bypass.size());
  for (const std::string& b : s.Bypass) {
    auto n = patch::ParseBypass(b);
    if (!n) return fail(n.error());
    own.push_back(std::move(*n));
  }
  for (const patch::BypassNet& b : patch::BypassList(overlays, own)) {
    if (auto n = detail::ParseNet(b.CIDR)) direct.push_back(*n);
  }
  for (const Net& n : detail::Normalize(std::move(direct))) (n.v6 ? rs.Direct6 : rs.Direct4).push_back(n.text());

  auto fake = detail::ParseNet(s.FakeIPRange);
  if (!s.FakeIPRange.empty() && (!fake || fake->v6)) return failf("invalid fake-IP range %q", s.FakeIPRange);
  if (fake) rs.FakeIP4 = fake->text();
  if (!s.FakeIPRange6.empty()) {
    auto fake6 = detail::ParseNet(s.FakeIPRange6);
    if (!fake6 || !fake6->v6) return failf("invalid fake-IP range %q", s.FakeIPRange6);
    rs.FakeIP6 = fake6->text();
  }

  rs.RedirPort = s.RedirPort;
  rs.TProxyPort = s.TProxyPort;
  rs.DnsPort = s.DnsPort;
  rs.DnsHijack = s.DnsHijack;
  rs.Mark = s.Mark;
  rs.MarkMask = s.MarkMask;
  rs.Table = s.Table;
  rs.RulePriority = s.RulePriority;
  rs.RoutingMark = s.RoutingMark;

  bool nft = rs.Firewall == Backend::Nft;
  rs.TProxy = nft ? m.NftTProxy : m.XtTProxy;
  if (!rs.TProxy)
    rs.Warnings.push_back("the kernel lacks TPROXY: TCP from the LAN is redirected, UDP over IPv4 is not caught");

  // IPv6 is caught only when all of it can be: a global address to reach
  // out from, TPROXY, and NAT for the DNS redirect. Otherwise refused.
  bool ip6tables = !m.Ip6tablesRestore.empty() && !m.Ip6tablesSave.empty();
  std::string why;
  if (!nft && !ip6tables) {
    if (anyV6) return fail(Error::WithCause("ip6tables-restore is not installed: the LAN's IPv6 cannot be refused", ErrNoFirewall));
  } else if (!m.GlobalIPv6) {
    why = "the router has no global IPv6 address";
  } else if (!rs.TProxy || (!nft && !m.XtTProxy6)) {
    why = "the kernel lacks TPROXY";
  } else if (s.DnsHijack && !m.Nat6) {
    why = "the kernel lacks IPv6 NAT for the DNS redirect";
  }
  rs.IPv6 = why.empty() && (nft || ip6tables) ? IPv6Mode::Catch : IPv6Mode::Reject;
  if (!why.empty() && m.GlobalIPv6) rs.Warnings.push_back("IPv6 from the LAN is refused: " + why);

  rs.BridgeNfOff4 = m.BridgeNfIptables == 1;
  rs.BridgeNfOff6 = m.BridgeNfIp6tables == 1;
  return rs;
}

}  // namespace zol::gateway
