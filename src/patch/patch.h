// The runtime configuration builder: turns a subscription profile (the core's
// YAML configuration format) and the user's run options into the runtime
// configuration the core is started or hot-reloaded with, plus a summary of
// its groups and nodes. Pure: it reads nothing but the two OpenWrt marker
// files of IsOpenWrt, writes nothing, keeps no state between calls.
//
// Build runs, in order: decode, tag stripping, option checks, fixed keys
// (ports, controller, secret, mode, profile), groups and landing nodes,
// custom rules, DNS shaping, the TUN block, serialisation. Keys no step names
// pass through unchanged; the output writes every mapping's keys sorted.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patch/node.h"
#include "patch/records.h"
#include "patch/tags.h"

namespace zol::patch {

// One address of a network interface as the machine has it. An interface
// without addresses may appear once with an empty Address.
struct InterfaceAddr {
  std::string Name;     // "docker0"
  std::string Address;  // "172.17.0.1", "fd7a:115c:a1e0::1"
  int Prefix = -1;      // the length of its network's prefix
};

// A network the TUN leaves alone (an entry of "route-exclude-address").
struct BypassNet {
  std::string CIDR;       // "172.17.0.0/16"
  std::string Interface;  // the interface it was found on; "" for the user's own
  bool operator==(const BypassNet&) const = default;
};

// The options of one build: the run settings and what the build adds.
// Gateway mode: where the core's listeners wait for what the router's
// firewall sends them. Filled by the caller from the firewall's plan; the
// builder writes them as given.
struct GatewayListen {
  std::vector<std::string> Redir;   // addresses of the redirect listener (TCP redirected to the LAN address)
  std::vector<std::string> TProxy;  // addresses of the transparent listener ("127.0.0.1", "::1")
  std::string DNS;                  // "ADDR:PORT" of the DNS listener; "" keeps the loopback one
  int RoutingMark = 0;              // carried by the core's own connections; 0 = none
  bool operator==(const GatewayListen&) const = default;
};

struct BuildOptions : RunSettings {
  std::string Secret;           // controller secret; required
  std::vector<Rule> Rules;
  std::vector<Landing> Landings;
  bool StripTags = false;       // remove operator tags from node names first
  // The machine has a global IPv6 address, found by the caller: the TUN
  // block then carries IPv6 too, so that it never goes around the tunnel.
  bool HostIPv6 = false;
  // The machine's network interfaces, found by the caller; their overlay
  // and container networks join the TUN's bypass unless NoAutoBypass.
  std::vector<InterfaceAddr> Interfaces;
  GatewayListen Listen;  // used when Gateway is set
};

struct Group {
  std::string Name;
  std::string Type;  // "select" when the profile gives none
  std::vector<std::string> Proxies;
};

// Where a node's server listens.
struct Endpoint {
  std::string Host;  // name or address as the profile gives it
  int Port = 0;      // 1..65535
  bool operator==(const Endpoint&) const = default;
};

// What a build or an inspection returns.
struct Built {
  std::string YAML;       // the runtime configuration; empty from InspectWith
  std::string MainGroup;  // first select group, or "GLOBAL"
  std::vector<std::string> Options;       // main group members, final order
  std::vector<std::string> Nodes;         // subscription proxies, profile order
  std::vector<std::string> LandingNames;  // landing nodes added, landing order
  std::vector<Group> Groups;              // every named group, profile order
  // Node name -> server endpoint, filled by InspectWith when asked for: the
  // profile's proxies, then the landing nodes, a later entry replacing an
  // earlier one of the same name (a landing node wins over a subscription
  // node), names as the user sees them. Left out: entries without a name or
  // server, ports outside 1..65535, UDP-only protocols, landing YAML that no
  // longer parses.
  std::map<std::string, Endpoint> Endpoints;
  // The TUN block carries IPv6 (an IPv6 address of its own); false without TUN.
  bool TunIPv6 = false;
  // What the TUN block leaves out of its routes, in the order written; empty
  // without TUN.
  std::vector<BypassNet> Bypassed;
  // The DNS fake-IP ranges the configuration gives ("" when it sets none).
  std::string FakeIP4, FakeIP6;
};

zol::Result<Built> Build(std::string_view profile, const BuildOptions& opts);
// Decode, optional tag stripping and the group step only; YAML stays empty.
// withEndpoints also fills Endpoints from the same decoded profile.
zol::Result<Built> InspectWith(std::string_view profile, const std::vector<Landing>& landings,
                               bool stripTags, bool withEndpoints = false);
zol::Result<Built> Inspect(std::string_view profile);
// The fake-IP ranges of a runtime configuration (dns "fake-ip-range" and
// "fake-ip-range6"; "" when not set).
zol::Result<std::pair<std::string, std::string>> FakeIPRanges(std::string_view config);


// Run-option checks.
bool ValidMode(std::string_view mode);      // rule, global, direct
bool ValidStack(std::string_view stack);    // gvisor, system
bool ValidDNSMode(std::string_view mode);   // auto, custom, dnsmasq
bool IsOpenWrt();                           // an OpenWrt marker file exists
std::string DefaultStack();                 // "system" on OpenWrt, else "gvisor"
// Each fails with the reason when the value is not accepted.
zol::Result<void> ValidDNSServer(std::string_view server);
zol::Result<void> ValidRedirListen(std::string_view addr);
zol::Result<void> ValidRedirPort(int port);

// The TUN's bypass. An interface whose name starts with tailscale, zt, wg,
// docker, br-, podman or cni carries an overlay or container network.
bool OverlayInterface(std::string_view name);
// A network that stays in the TUN whatever the bypass says.
struct TunNet {
  std::string CIDR;  // "198.18.0.0/15"
  std::string What;  // "the fake-IP range", "the TUN address"
};
// The fake-IP range (fakeIPRange when it is an IPv4 network, else the
// core's default 198.18.0.0/15) and the TUN's own addresses.
std::vector<TunNet> TunOwnNets(std::string_view fakeIPRange);
// Fails with "invalid bypass %q: it overlaps THE FAKE-IP RANGE 198.18.0.0/15"
// for the first of own that overlaps one of keep.
zol::Result<void> CheckBypassKeeps(const std::vector<std::string>& own, const std::vector<TunNet>& keep);
// The networks of the overlay interfaces (each address masked by its prefix;
// the tailnet's fixed ranges whenever a tailscale interface exists), then
// the user's own; never a default route, loopback, link-local or multicast
// network, nor one that overlaps keep (such entries are left out), nothing
// that a wider entry covers, no duplicates. Interfaces in the order of the
// prefixes above, then by name.
std::vector<BypassNet> BypassList(const std::vector<InterfaceAddr>& ifaces, const std::vector<std::string>& own,
                                  const std::vector<TunNet>& keep = TunOwnNets(""));
// A bypass the user gives (a network in CIDR form or one address), written
// as its network ("192.0.2.0/24"); fails naming the value, also when it
// overlaps the core's default fake-IP range or TUN address.
zol::Result<std::string> ParseBypass(std::string_view value);

// The entry that "auto" selects among a main group's members: "Fallback",
// else "Auto", else the first member, else "".
std::string AutoName(const std::vector<std::string>& options);

// Custom rule types the rule command accepts, in the order its message lists them.
inline constexpr std::array<std::string_view, 12> ruleTypes = {
    "DOMAIN",  "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "IP-CIDR",  "IP-CIDR6",
    "GEOIP",   "GEOSITE",       "SRC-IP-CIDR",    "DST-PORT",     "SRC-PORT", "PROCESS-NAME"};
bool ValidRuleType(std::string_view type);  // case-insensitive

// One landing proxy mapping from the user's YAML, checked, without "name".
zol::Result<Node> ParseLanding(std::string_view yaml);
// The "type" of a landing YAML, or "" when it does not parse.
std::string LandingProtocol(std::string_view yaml);
bool ValidPosition(std::string_view position);  // "", end, top, after


}  // namespace zol::patch
