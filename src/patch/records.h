// The user's custom content as the builder consumes it. The store keeps these
// records as JSON ("custom_rules.json", "landing.enc"); the builder splices
// them into the runtime configuration.
#pragma once

#include <string>
#include <vector>

namespace zol::patch {

// A custom routing rule. JSON keys: "type", "payload", "target", "front".
struct Rule {
  std::string Type;
  std::string Payload;
  std::string Target;
  bool Front = false;  // placed before the subscription's rules

  std::string Line() const { return Type + "," + Payload + "," + Target; }
  bool operator==(const Rule&) const = default;
};

// A landing node chained behind a subscription relay. JSON keys: "name",
// "rawYaml", "relay", "position" and "after" (the last two left out when empty).
struct Landing {
  std::string Name;
  std::string RawYAML;   // the proxy mapping as the user gave it
  std::string Relay;     // subscription node to dial through; empty = direct
  std::string Position;  // "", "top" or "after"
  std::string After;     // anchor node for position "after"
  bool operator==(const Landing&) const = default;
};

// The run settings: chosen with the flags of a start, kept in the stored
// state between runs and handed to the builder. A new run option is a field
// here (plus its flag and its key in the state file); the state and the
// build options both carry this record, so it travels without copying field
// by field.
struct RunSettings {
  std::string Mode;          // "rule", "global" or "direct"; the builder takes "" as "rule"
  bool Tun = false;
  bool Transparent = false;  // TUN with auto-redirect
  int RedirPort = 0;         // 0 = no redir listener
  std::string RedirListen;   // LAN IPv4 of the redir listener; empty = loopback
  int TProxyPort = 0;        // 0 = none
  bool RealIPDNS = false;
  std::string Stack;         // "gvisor" or "system"; the builder takes "" as the default
  bool AllowLAN = false;
  bool NoProxy = false;      // leave the desktop proxy alone
  std::string DNSMode;       // "auto", "custom" or "dnsmasq"; the builder takes "" as "auto"
  std::vector<std::string> DNSServers;  // upstreams of DNS mode "custom"
  bool DNSNoHijack = false;  // no "dns-hijack" in the TUN block
  std::vector<std::string> Bypass;  // the user's networks the TUN leaves alone ("192.0.2.0/24")
  bool NoAutoBypass = false;  // no bypass of the overlay and container networks found
  // The router sends its LAN's traffic through the core: zol-cli sets the
  // firewall rules (with the redirect and TPROXY listeners).
  bool Gateway = false;
  std::vector<std::string> LanIfs;  // the LAN interfaces named; empty = found by themselves
  std::string Firewall;             // "auto", "nft" or "iptables"; "" is auto
  bool operator==(const RunSettings&) const = default;
};

}  // namespace zol::patch
