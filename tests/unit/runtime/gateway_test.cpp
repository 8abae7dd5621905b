// Where the core's listeners go for a gateway plan: loopback for TPROXY,
// the LAN addresses for what is redirected, the DNS listener on the one LAN
// address or, for IPv6 DNS and several LAN addresses, the wildcard.
#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace zol::runtime {
namespace {

// Runs GatewayListeners over a table of rule sets against one fixed router. The loop copies each
// row's settings into a new RuleSet, then compares the four result fields one by one. The machine
// is the same for each row, so differing results come from the rule set alone.
gateway::Machine machine() {
  gateway::Machine m;
  // Of the br-lan addresses only 2001:db8:50::1 has the last flag set; fe80::1 lacks it and must
  // stay out of Redir. No row lists wan0 as LAN, so its address must not appear either.
  m.Interfaces = {
      {"lo", true, true, {{"127.0.0.1", 8, false, false}, {"::1", 128, true, false}}},
      {"br-lan", true, false,
       {{"192.168.50.1", 24, false, false}, {"2001:db8:50::1", 64, true, true}, {"fe80::1", 64, true, false}}},
      {"br-guest", true, false, {{"10.9.0.1", 24, false, false}}},
      {"wan0", true, false, {{"203.0.113.1", 24, false, false}}},
  };
  return m;
}

TEST(GatewayListeners, PlacedWhereTheRulesSendPackets) {
  struct Case {
    const char* name;
    std::vector<std::string> lan;
    bool tproxy;
    gateway::IPv6Mode v6;
    bool dns;
    patch::GatewayListen want;
  };
  // The wanted values are positional: Redir, TProxy, DNS, RoutingMark. An empty DNS string means
  // the listener is not moved.
  const Case cases[] = {
      {"TPROXY, IPv6 refused, one LAN", {"br-lan"}, true, gateway::IPv6Mode::Reject, true,
       {{}, {"127.0.0.1"}, "192.168.50.1:1053", 0x2026}},
      {"TPROXY, IPv6 caught: its loopback too, DNS on both families", {"br-lan"}, true,
       gateway::IPv6Mode::Catch, true, {{}, {"127.0.0.1", "::1"}, "[::]:1053", 0x2026}},
      {"two LAN interfaces: DNS on the wildcard", {"br-lan", "br-guest"}, true, gateway::IPv6Mode::Reject, true,
       {{}, {"127.0.0.1"}, "[::]:1053", 0x2026}},
      {"no TPROXY: TCP redirected to the LAN addresses (global IPv6 only)", {"br-lan"}, false,
       gateway::IPv6Mode::Catch, true, {{"192.168.50.1", "2001:db8:50::1"}, {}, "[::]:1053", 0x2026}},
      {"no DNS hijack: the DNS listener stays where it was", {"br-lan"}, true, gateway::IPv6Mode::Reject, false,
       {{}, {"127.0.0.1"}, "", 0x2026}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway::RuleSet rs;
    rs.LanInterfaces = c.lan;
    rs.TProxy = c.tproxy;
    rs.IPv6 = c.v6;
    rs.DnsHijack = c.dns;
    // The same mark in each row must come back unchanged, even without TPROXY or DNS hijack.
    rs.RoutingMark = 0x2026;
    patch::GatewayListen got = GatewayListeners(rs, machine());
    EXPECT_EQ(got.Redir, c.want.Redir);
    EXPECT_EQ(got.TProxy, c.want.TProxy);
    EXPECT_EQ(got.DNS, c.want.DNS);
    EXPECT_EQ(got.RoutingMark, c.want.RoutingMark);
  }
}

}  // namespace
}  // namespace zol::runtime
