// Helpers shared by the gateway's files, visible to its unit tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gateway/gateway.h"

namespace zol::gateway::detail {

// A network: address bytes masked to the prefix.
struct Net {
  bool v6 = false;
  unsigned char addr[16] = {};
  int prefix = 0;
  bool contains(const Net& o) const;
  std::string text() const;  // "10.0.0.0/8", "fc00::/7"
};
// "ADDRESS" or "ADDRESS/PREFIX", host bits cleared.
std::optional<Net> ParseNet(std::string_view s);
// The networks in order (IPv4 first, then by address), none covered by
// another, no duplicates: what an interval set accepts.
std::vector<Net> Normalize(std::vector<Net> nets);

// A private IPv4 address (10/8, 172.16/12, 192.168/16).
bool PrivateIPv4(std::string_view ip);
// A container or overlay link, whose networks stay direct and which is
// never a LAN interface (docker0, a docker network's br-0123456789ab, wg0,
// tailscale0; OpenWrt's br-lan is a LAN bridge).
bool OverlayLink(std::string_view name);

// Our pieces in an `nft list table inet zol` listing.
struct NftListing {
  bool Table = false;
  std::vector<std::string> Chains;
  std::vector<std::string> LanInterfaces;
  bool TProxy = false, Catch6 = false, DnsHijack = false;
  bool BridgeNf4 = false, BridgeNf6 = false;  // held off by us (the old value was 1)
  uint64_t Caught4 = 0, Caught6 = 0, Refused6 = 0;
};
NftListing ParseNftListing(std::string_view text);

// Counters and facts of our rules in one family's `iptables-save -c` output.
struct IptablesListing {
  IptablesPresent Present;
  std::vector<std::string> LanInterfaces;
  bool TProxy = false, Catch = false, DnsHijack = false;
  bool BridgeNf4 = false, BridgeNf6 = false;
  uint64_t Caught = 0, Refused = 0;
  std::vector<std::string> Missing;  // chains or jumps the rules need but lack
};
IptablesListing ParseIptablesListing(std::string_view save, Family f);

// Names of the marker chains that keep a bridge sysctl's old value 1.
inline constexpr std::string_view kNftBridgeNf4 = "bridge-nf-call-iptables-was-on";
inline constexpr std::string_view kNftBridgeNf6 = "bridge-nf-call-ip6tables-was-on";
inline constexpr std::string_view kIptBridgeNf4 = "ZOL_BRNF4_WAS_ON";
inline constexpr std::string_view kIptBridgeNf6 = "ZOL_BRNF6_WAS_ON";

}  // namespace zol::gateway::detail

namespace zol::gateway::detail {

// Links, addresses, default routes into m.
Result<void> ReadNetwork(Machine& m);
// One rule "fwmark MARK/MASK lookup TABLE" at our priority and the route
// "local default dev lo" in TABLE, for AF_INET or AF_INET6; rules of TABLE
// found before are taken out first.
Result<void> SetPolicyRouting(int family, const RuleSet& rs);
// Every rule pointing at table and every route in it, out.
Result<void> ClearPolicyRouting(int family, uint32_t table);
struct PolicyState {
  bool Rule = false, Route = false;
};
PolicyState ReadPolicyRouting(int family, uint32_t table);

}  // namespace zol::gateway::detail

namespace zol::gateway::detail {

struct ToolOutput {
  std::string Stdout, Stderr;
  int Status = 0;  // as waitpid gives it
};
// Runs argv[0] (a path) with input on its standard input, at most 20 s.
Result<ToolOutput> RunTool(const std::vector<std::string>& argv, std::string_view input);
// Several tools at once (nothing on their standard input), waited for
// together.
std::vector<Result<ToolOutput>> RunTools(const std::vector<std::vector<std::string>>& argvs);
// RunTool that fails unless the tool exits 0: "nft -f -: STDERR".
Result<std::string> RunLoad(const std::vector<std::string>& argv, std::string_view input);
// A sysctl's integer value; -1 when absent.
int ReadSysctl(const std::string& path);
Result<void> WriteSysctl(const std::string& path, int value);

}  // namespace zol::gateway::detail
