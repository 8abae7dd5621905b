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
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patch/node.h"
#include "patch/records.h"
#include "patch/tags.h"

namespace zol::patch {

// The run options of one build.
struct BuildOptions {
  std::string Mode;             // "rule" when empty
  bool Tun = false;
  bool Transparent = false;     // TUN with auto-redirect
  int RedirPort = 0;            // 0 = no redir listener
  std::string RedirListen;      // LAN IPv4 of the redir listener; empty = core default
  int TProxyPort = 0;           // 0 = none
  bool RealIPDNS = false;
  std::string Stack;            // DefaultStack() when empty
  bool AllowLAN = false;
  std::string Secret;           // controller secret; required
  std::vector<Rule> Rules;
  std::vector<Landing> Landings;
  std::string DNSMode;          // "auto" when empty
  std::vector<std::string> DNSServers;  // upstreams of DNS mode "custom"
  bool DNSNoHijack = false;     // no "dns-hijack" in the TUN block
  bool StripTags = false;       // remove operator tags from node names first
};

struct Group {
  std::string Name;
  std::string Type;  // "select" when the profile gives none
  std::vector<std::string> Proxies;
};

// What a build or an inspection returns. Within this namespace the name hides
// zol::Result<T>; the fallible functions below spell that one zol::Result.
struct Result {
  std::string YAML;       // the runtime configuration; empty from InspectWith
  std::string MainGroup;  // first select group, or "GLOBAL"
  std::vector<std::string> Options;       // main group members, final order
  std::vector<std::string> Nodes;         // subscription proxies, profile order
  std::vector<std::string> LandingNames;  // landing nodes added, landing order
  std::vector<Group> Groups;              // every named group, profile order
};

zol::Result<Result> Build(std::string_view profile, const BuildOptions& opts);
// Decode, optional tag stripping and the group step only; YAML stays empty.
zol::Result<Result> InspectWith(std::string_view profile, const std::vector<Landing>& landings,
                                bool stripTags);
zol::Result<Result> Inspect(std::string_view profile);

// Parses and checks a profile: a text-keyed mapping whose "proxies" is a list.
// Errors: "parse subscription: %w", "subscription content is not a valid
// clash config", "subscription content has no proxies list".
zol::Result<Node> decode(std::string_view profile);

// Run-option checks.
bool ValidMode(std::string_view mode);      // rule, global, direct
bool ValidStack(std::string_view stack);    // gvisor, system
bool ValidDNSMode(std::string_view mode);   // auto, custom, dnsmasq
bool IsOpenWrt();                           // an OpenWrt marker file exists
std::string DefaultStack();                 // "system" on OpenWrt, else "gvisor"
// Each returns an empty Error when the value is accepted.
Error ValidDNSServer(std::string_view server);
Error ValidRedirListen(std::string_view addr);
Error ValidRedirPort(int port);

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

// Proxy types whose servers speak UDP only, so a TCP connect proves nothing:
// hysteria, hysteria2, tuic, wireguard (any letter case).
bool udpOnlyProtocol(std::string_view type);

}  // namespace zol::patch
