// The router's firewall for gateway mode: the LAN's TCP, UDP and DNS sent to
// the core's listeners, everything that must stay direct left alone.
//
// Built like the configuration builder, a pure part and a thin acting part:
//   ReadMachine()      what this machine has (interfaces, routes, tools, kernel)
//   Plan()             the rule set as a value, from the settings and the machine;
//                      no side effects (unit tables cover it without root)
//   RenderNft() ...    each backend's text for that value
//   Apply() / Remove() one load per backend and family, fed on standard input
//                      (`nft -f -`, `iptables-restore --noflush`), plus the
//                      policy routing TPROXY needs, set over netlink
//   Read()             whether our rules are in place, read from the firewall
//                      itself (never from a note of ours), with the counters
//
// What it is not responsible for: starting the core, choosing when the rules
// go in or out (the caller adds them once the listeners answer and removes
// them before the core stops), the core's configuration. It never prints;
// warnings are handed back in the values, failures as Errors.
//
// Where the caught packets arrive, so the core's listeners can be placed:
//   - TCP and UDP through TPROXY reach the socket listening on TProxyPort at
//     127.0.0.1 (IPv4) and ::1 (IPv6), or a wildcard socket on that port; the
//     listener must be a transparent socket. The packet keeps its original
//     destination.
//   - Without TPROXY in the kernel, TCP is redirected to RedirPort at the
//     primary address of the LAN interface it came in on (the kernel's
//     REDIRECT: the listener must listen there or on the wildcard; loopback
//     cannot be reached this way, and route_localnet is never switched on).
//   - DNS (UDP and TCP port 53 from the LAN, to the router or any address) is
//     redirected to DnsPort at the LAN interface's own address, likewise.
//   - Packets to our listener ports that come in on neither a LAN interface
//     nor loopback are dropped, so nothing the gateway opens answers the WAN.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zol::gateway {

// Not root (no CAP_NET_ADMIN): nothing can be loaded or read.
extern const Error ErrNotRoot;     // "the gateway needs root"
// Neither a working nft nor iptables-restore (or the one asked for is missing).
extern const Error ErrNoFirewall;  // "no firewall backend: ..."

enum class Backend { Auto, Nft, Iptables };
// "auto", "nft", "iptables".
std::string_view BackendName(Backend b);
// The inverse of BackendName; fails with
// `unknown firewall "VALUE" (auto, nft or iptables)`.
Result<Backend> ParseBackend(std::string_view text);

// What happens to the LAN's IPv6 to destinations that are not direct:
// caught like IPv4 (the router has a global IPv6 address and the kernel and
// firewall can catch it), or refused at once (REJECT: a TCP reset or an
// ICMPv6 error, so clients fall back to IPv4; never a silent drop). It is
// never left to go direct.
enum class IPv6Mode { Catch, Reject };
// "caught", "refused".
std::string_view IPv6ModeName(IPv6Mode m);

// The fwmark TPROXY sets on caught packets and the routing table and rule
// priority that deliver them locally. The mark bit lies outside the masks of
// the usual neighbours (mwan3 0x3f00, the tailnet 0xff0000, k8s 0xc000).
inline constexpr uint32_t kDefaultMark = 0x01000000;
inline constexpr uint32_t kDefaultMarkMask = 0x01000000;
inline constexpr uint32_t kDefaultTable = 2026;
inline constexpr uint32_t kDefaultRulePriority = 9026;
// The mark the core puts on its own connections (its `routing-mark`); such
// packets are never caught and never match the rule above.
inline constexpr uint32_t kDefaultRoutingMark = 0x00002026;

// The stored options of the gateway, as the caller has them.
struct Settings {
  Backend Firewall = Backend::Auto;
  // Named LAN interfaces (--lan-if); empty: found on the machine.
  std::vector<std::string> LanInterfaces;
  // The user's bypass networks (IPv4 and IPv6, in CIDR form or as one
  // address): they stay direct.
  std::vector<std::string> Bypass;
  // The networks of the overlay and container links stay direct (the TUN's
  // automatic bypass; false with --no-auto-bypass).
  bool AutoBypass = true;
  // The fake-IP ranges: always caught, even inside a direct network.
  std::string FakeIPRange = "198.18.0.0/15";
  std::string FakeIPRange6;  // "" when the profile has none
  uint16_t RedirPort = 0;    // the core's redirect listener (TCP without TPROXY)
  uint16_t TProxyPort = 0;   // the core's TPROXY listener (TCP and UDP)
  uint16_t DnsPort = 0;      // the core's DNS listener
  bool DnsHijack = true;     // the LAN's DNS answered by the core
  uint32_t Mark = kDefaultMark;
  uint32_t MarkMask = kDefaultMarkMask;
  uint32_t Table = kDefaultTable;
  uint32_t RulePriority = kDefaultRulePriority;
  uint32_t RoutingMark = kDefaultRoutingMark;
};

// One address of an interface.
struct Address {
  std::string IP;  // "192.168.50.1", "2001:db8:50::1"
  int Prefix = 0;
  bool V6 = false;
  bool Global = false;  // IPv6: global scope (not link-local, not ULA)
};

struct Interface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<Address> Addresses;
};

// What this machine has, as far as the gateway cares.
struct Machine {
  std::vector<Interface> Interfaces;
  std::vector<std::string> DefaultRoute;   // interfaces carrying an IPv4 default route
  std::vector<std::string> DefaultRoute6;  // and an IPv6 one
  bool GlobalIPv6 = false;                 // some interface has a global IPv6 address
  bool Root = false;                       // may change the firewall (CAP_NET_ADMIN)
  // Tools, by their paths; "" when missing. NftWorks: `nft` ran and the
  // kernel answered (nf_tables present).
  std::string Nft, IptablesRestore, IptablesSave, Ip6tablesRestore, Ip6tablesSave;
  bool NftWorks = false;
  // The kernel can TPROXY (module loaded, built in, or on disk to load).
  // XtTProxy6: iptables can also catch IPv6 (TPROXY and the address-type
  // match for IPv6 came with Linux 2.6.37 and 2.6.39).
  bool NftTProxy = false, XtTProxy = false, XtTProxy6 = false;
  // IPv6 NAT (for the DNS redirect and TCP redirect of IPv6).
  bool Nat6 = false;
  // net.bridge.bridge-nf-call-iptables / -ip6tables: 0, 1, or -1 when the
  // bridge netfilter is absent (then nothing to do).
  int BridgeNfIptables = -1, BridgeNfIp6tables = -1;
};

// Reads the machine: netlink for links, addresses and default routes; PATH for
// the tools (also /usr/sbin and /sbin); /proc and /lib/modules for the kernel;
// one `nft -c` (checked by the kernel, nothing kept) to see whether nftables,
// its TPROXY and IPv6 NAT work (more only when that fails). Never fails for
// a missing piece: the gap shows in the value.
Result<Machine> ReadMachine();

// The rule set: everything a backend needs to render, nothing else.
struct RuleSet {
  Backend Firewall = Backend::Nft;          // resolved: Nft or Iptables
  std::vector<std::string> LanInterfaces;   // where the LAN's packets come in
  // Destinations that stay direct, as networks: reserved and private ranges,
  // the LAN's own networks, the overlay links' networks, the bypass list.
  // The router's own addresses stay direct by the kernel's address type
  // (local, broadcast, multicast), which follows a WAN redial.
  std::vector<std::string> Direct4, Direct6;
  std::string FakeIP4, FakeIP6;             // caught before the direct ones
  bool TProxy = true;   // TCP and UDP through TPROXY; else TCP redirected, UDP (IPv4) direct
  IPv6Mode IPv6 = IPv6Mode::Reject;
  uint16_t RedirPort = 0, TProxyPort = 0, DnsPort = 0;
  bool DnsHijack = true;
  uint32_t Mark = kDefaultMark, MarkMask = kDefaultMarkMask;
  uint32_t Table = kDefaultTable, RulePriority = kDefaultRulePriority;
  uint32_t RoutingMark = kDefaultRoutingMark;
  // Turn net.bridge.bridge-nf-call-iptables / -ip6tables off while the rules
  // are in (TPROXY through a bridge fails silently with it on); the old value
  // is kept in our own rules and given back by Remove.
  bool BridgeNfOff4 = false, BridgeNfOff6 = false;
  // What the caller should tell the user ("the kernel lacks TPROXY: UDP from
  // the LAN is not caught", "IPv6 is refused: ...").
  std::vector<std::string> Warnings;
};

// The rule set for these settings on this machine. Fails (nothing changed)
// when not root (ErrNotRoot), when no backend works or the one asked for is
// missing (ErrNoFirewall), when a named LAN interface does not exist
// (`no LAN interface "NAME"`), when none is found, on a bad bypass or fake-IP
// network, a port of 0, or a mark that overlaps the routing mark.
Result<RuleSet> Plan(const Settings& s, const Machine& m);

// The `nft -f` script that replaces table inet zol in one transaction (the
// table is declared, deleted and declared again, so applying twice leaves
// one copy).
std::string RenderNft(const RuleSet& rs);
// The `nft -f` script that deletes table inet zol (and nothing when absent).
std::string RenderNftRemove();

enum class Family { V4, V6 };

// What of ours one iptables family holds now, read from its iptables-save
// output: our chains ("mangle ZOL_PRE") and the rules in built-in chains that
// jump to them, as iptables-save prints them ("mangle -A PREROUTING -i br-lan
// -j ZOL_PRE").
struct IptablesPresent {
  std::vector<std::string> Chains;
  std::vector<std::string> Jumps;
  bool operator==(const IptablesPresent&) const = default;
};
IptablesPresent ParseIptablesSave(std::string_view save);

// The `iptables-restore --noflush` (or ip6tables-restore) input that puts our
// chains in for one family: what is present is deleted first, in the same
// load, so applying twice leaves one copy.
std::string RenderIptables(const RuleSet& rs, Family f, const IptablesPresent& present);
// The input that takes out what is present; "" when nothing is.
std::string RenderIptablesRemove(const IptablesPresent& present);

// The outcome of an Apply.
struct Applied {
  Backend Firewall = Backend::Nft;
  std::vector<std::string> Warnings;  // the rule set's, and any found on the way
};

// Puts the rule set in: one load per backend and family, then the policy
// routing for IPv4 and IPv6 (an `ip rule` with our mark and a local default
// route in our table, replaced, never doubled), then the bridge sysctls.
// Our rules in the other backend, left from an earlier run, are taken out.
// Before the load our rules are read back (the iptables loads need what is
// present; nft only when a bridge sysctl reads 0), the reads side by side.
// A failed nft load leaves the firewall as it was (one transaction); on
// iptables, where IPv4 is already replaced when IPv6 fails, and when the
// policy routing fails, everything of ours is taken out: never half a
// gateway. The routing and sysctls are set only after the loads.
Result<Applied> Apply(const RuleSet& rs, const Machine& m);

// Takes out everything of ours, in both backends and stale pieces too: our
// table or chains, the policy routing of both families (every rule pointing
// at kDefaultTable and every route in it), and gives the bridge sysctls
// their old values (as our rules recorded them). Nothing of ours present: nothing done, success.
// The warnings (a piece that could not be removed while the rest was) go to
// *warnings when given.
Result<void> Remove(const Machine& m, std::vector<std::string>* warnings = nullptr);
// Remove() after a fresh ReadMachine().
Result<void> Remove(std::vector<std::string>* warnings = nullptr);

// Our rules as the firewall holds them.
struct Status {
  Backend Firewall = Backend::Auto;  // where ours were found; Auto: nowhere
  bool InPlace = false;              // some of ours is in (table, chain, rule or route)
  bool Complete = false;             // all of a full apply is in, for every family in use
  std::vector<std::string> Missing;  // what is not: "ip rule (IPv6)", "chain mangle ZOL_PRE", ...
  std::vector<std::string> LanInterfaces;  // as our rules name them, sorted
  bool TProxy = false;               // the rules catch through TPROXY
  IPv6Mode IPv6 = IPv6Mode::Reject;  // as our rules treat IPv6
  bool DnsHijack = false;
  // Counters of our rules: packets sent to the core by family (TPROXY or
  // redirect, DNS included; on iptables also those TPROXY dropped while no
  // core listened), and IPv6 packets refused.
  uint64_t Caught4 = 0, Caught6 = 0, Refused6 = 0;
  bool BridgeNfOff = false;          // a bridge sysctl is held off by us
};

// Reads our rules back from the firewall: `nft list table inet zol` when nft
// works, and iptables-save / ip6tables-save when present, side by side, and
// the policy routing (kDefaultTable) over netlink. Fails when not root (ErrNotRoot) or when no tool
// could be read at all.
Result<Status> Read(const Machine& m);
// Read() after a fresh ReadMachine().
Result<Status> Read();

}  // namespace zol::gateway
