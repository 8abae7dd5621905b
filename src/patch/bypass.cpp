// The networks a TUN leaves alone (its "route-exclude-address"): overlay and
// container networks found on the machine and the user's own list. With
// auto-route the TUN takes every route; these keep theirs.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>

#include "patch/steps.h"

namespace zol::patch {

namespace {

// Name prefixes of interfaces whose networks stay out of the TUN, in the
// order their networks are listed. A container's end of a veth pair has no
// network of its own; its bridge has.
constexpr std::array<std::string_view, 7> overlayPrefixes = {"tailscale", "zt",     "wg",  "docker",
                                                             "br-",       "podman", "cni"};

// The fixed ranges of the tailnet, bypassed whenever a tailscale interface exists.
constexpr std::array<std::string_view, 2> tailnetRanges = {"100.64.0.0/10", "fd7a:115c:a1e0::/48"};

struct Net {
  bool v6 = false;
  unsigned char addr[16] = {};
  int prefix = 0;

  int bits() const { return v6 ? 128 : 32; }
  int bytes() const { return v6 ? 16 : 4; }
  // Clears the host bits.
  void mask() {
    for (int i = 0; i < bytes(); i++) {
      int keep = std::clamp(prefix - i * 8, 0, 8);
      addr[i] &= (unsigned char)(0xFF00 >> keep);
    }
  }
  // o lies within this network (or is it).
  bool contains(const Net& o) const {
    if (v6 != o.v6 || o.prefix < prefix) return false;
    int full = prefix / 8, rest = prefix % 8;
    if (std::memcmp(addr, o.addr, size_t(full)) != 0) return false;
    if (rest == 0) return true;
    unsigned char m = (unsigned char)(0xFF00 >> rest);
    return (addr[full] & m) == (o.addr[full] & m);
  }
  bool overlaps(const Net& o) const { return contains(o) || o.contains(*this); }
  std::string text() const {
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, addr, buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(prefix);
  }
};

std::optional<Net> parseAddress(std::string_view s, int prefix) {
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
  n.prefix = prefix < 0 ? n.bits() : prefix;
  if (n.prefix > n.bits()) return std::nullopt;
  n.mask();
  return n;
}

// "ADDRESS" or "ADDRESS/PREFIX" (one to three decimal digits).
std::optional<Net> parseNet(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return parseAddress(s, -1);
  std::string_view p = s.substr(slash + 1);
  if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return parseAddress(s.substr(0, slash), std::stoi(std::string(p)));
}

Net fixedNet(std::string_view s) { return *parseNet(s); }

// Why a network can never be bypassed, or "" when it can: a default route,
// or anything overlapping loopback, link-local or multicast addresses.
std::string_view forbidden(const Net& n) {
  static const struct {
    Net net;
    std::string_view what;
  } ranges[] = {
      {fixedNet("127.0.0.0/8"), "loopback"},    {fixedNet("::1/128"), "loopback"},
      {fixedNet("169.254.0.0/16"), "link-local"}, {fixedNet("fe80::/10"), "link-local"},
      {fixedNet("224.0.0.0/4"), "multicast"},   {fixedNet("ff00::/8"), "multicast"},
  };
  if (n.prefix == 0) return "default route";
  for (const auto& r : ranges) {
    if (r.net.overlaps(n)) return r.what;
  }
  return "";
}

int overlayKind(std::string_view name) {
  for (size_t i = 0; i < overlayPrefixes.size(); i++) {
    if (name.starts_with(overlayPrefixes[i])) return int(i);
  }
  return -1;
}

struct Candidate {
  Net net;
  std::string via;
};

// The core's own addresses of its TUN (the build sets none) and its fake-IP
// range when the profile gives none.
constexpr std::string_view kDefaultFakeIPRange = "198.18.0.0/15";
constexpr std::array<std::string_view, 2> kTunAddresses = {"198.18.0.1/30", "fdfe:dcba:9876::1/126"};

struct Kept {
  Net net;
  std::string what;  // "the fake-IP range 198.18.0.0/15"
};

std::vector<Kept> keptNets(const std::vector<TunNet>& keep) {
  std::vector<Kept> out;
  for (const auto& k : keep) {
    if (auto n = parseNet(k.CIDR)) out.push_back({*n, k.What + " " + k.CIDR});
  }
  return out;
}

// What of keep the network overlaps, or null.
const Kept* overlapping(const Net& n, const std::vector<Kept>& keep) {
  for (const auto& k : keep) {
    if (k.net.overlaps(n)) return &k;
  }
  return nullptr;
}

}  // namespace

std::vector<TunNet> TunOwnNets(std::string_view fakeIPRange) {
  std::vector<TunNet> out;
  auto fake = parseNet(fakeIPRange);
  out.push_back({fake && !fake->v6 && fake->prefix > 0 ? fake->text() : std::string(kDefaultFakeIPRange),
                 "the fake-IP range"});
  for (auto a : kTunAddresses) out.push_back({std::string(a), "the TUN address"});
  return out;
}

zol::Result<void> CheckBypassKeeps(const std::vector<std::string>& own, const std::vector<TunNet>& inTun) {
  const auto kept = keptNets(inTun);
  for (const auto& v : own) {
    auto n = parseNet(v);
    if (!n) continue;
    if (const Kept* k = overlapping(*n, kept)) return failf("invalid bypass %q: it overlaps %s", v, k->what);
  }
  return {};
}

bool OverlayInterface(std::string_view name) { return overlayKind(name) >= 0; }

zol::Result<std::string> ParseBypass(std::string_view value) {
  auto n = parseNet(value);
  if (!n)
    return failf("invalid bypass %q (use a network such as 192.0.2.0/24 or 2001:db8::/32, or one address)", value);
  std::string_view why = forbidden(*n);
  if (why == "default route") return failf("invalid bypass %q: a default route is never bypassed", value);
  if (!why.empty()) return failf("invalid bypass %q: %s addresses are never bypassed", value, why);
  // The core's own defaults; a profile's own fake-IP range is checked by the build.
  if (auto r = CheckBypassKeeps({std::string(value)}, TunOwnNets("")); !r) return fail(r.error());
  return n->text();
}

std::vector<BypassNet> BypassList(const std::vector<InterfaceAddr>& ifaces, const std::vector<std::string>& own,
                                  const std::vector<TunNet>& inTun) {
  const auto kept = keptNets(inTun);
  // The interfaces' addresses by interface, the interfaces in the order of
  // their kind, then by name; each one's addresses IPv4 first, then by value.
  std::vector<const InterfaceAddr*> found;
  for (const auto& a : ifaces) {
    if (OverlayInterface(a.Name)) found.push_back(&a);
  }
  std::vector<Candidate> cand;
  cand.reserve(found.size() + own.size() + 2);
  struct Found {
    Net net;
    int kind;
    const InterfaceAddr* a;
  };
  std::vector<Found> nets;
  nets.reserve(found.size());
  for (const InterfaceAddr* a : found) {
    auto n = a->Prefix >= 0 ? parseAddress(a->Address, a->Prefix) : std::nullopt;
    if (n && forbidden(*n).empty() && !overlapping(*n, kept)) nets.push_back({*n, overlayKind(a->Name), a});
  }
  std::sort(nets.begin(), nets.end(), [](const Found& x, const Found& y) {
    if (x.kind != y.kind) return x.kind < y.kind;
    if (int c = x.a->Name.compare(y.a->Name)) return c < 0;
    if (x.net.v6 != y.net.v6) return !x.net.v6;
    if (int c = std::memcmp(x.net.addr, y.net.addr, 16)) return c < 0;
    return x.net.prefix < y.net.prefix;
  });
  // Tailscale interfaces exist even before they have an address.
  std::vector<const InterfaceAddr*> tailnets;
  for (const InterfaceAddr* a : found) {
    if (overlayKind(a->Name) == 0) tailnets.push_back(a);
  }
  std::sort(tailnets.begin(), tailnets.end(),
            [](const InterfaceAddr* x, const InterfaceAddr* y) { return x->Name < y->Name; });
  if (!tailnets.empty()) {
    for (auto r : tailnetRanges) {
      if (!overlapping(fixedNet(r), kept)) cand.push_back({fixedNet(r), tailnets.front()->Name});
    }
  }
  for (const Found& f : nets) cand.push_back({f.net, f.a->Name});
  for (const auto& v : own) {
    auto n = parseNet(v);
    if (n && forbidden(*n).empty() && !overlapping(*n, kept)) cand.push_back({*n, ""});
  }

  // Drop what a wider (or an equal, earlier) entry covers. CIDR networks
  // are nested or disjoint, so in address order, wider first, the only
  // kept entry that can cover the next one is the last kept.
  std::vector<size_t> order(cand.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const Net &a = cand[x].net, &b = cand[y].net;
    if (a.v6 != b.v6) return !a.v6;
    if (int c = std::memcmp(a.addr, b.addr, 16)) return c < 0;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return x < y;
  });
  std::vector<bool> keep(cand.size(), false);
  const Net* last = nullptr;
  for (size_t i : order) {
    if (last && last->contains(cand[i].net)) continue;
    keep[i] = true;
    last = &cand[i].net;
  }
  std::vector<BypassNet> out;
  for (size_t i = 0; i < cand.size(); i++) {
    if (keep[i]) out.push_back({cand[i].net.text(), std::move(cand[i].via)});
  }
  return out;
}

}  // namespace zol::patch
