/*
 * Checks how Plan turns a description of a machine and the user's settings into a rule set or a
 * refusal, with a made-up Machine in place of the real one. The Plan tests start from router() and
 * settings(), a pair that plans without warnings, then change a few fields and look at the LAN
 * interfaces, direct networks, IPv6 mode, warnings or error that come out. Both builders return
 * new values, so a change made for one case cannot reach the next. The last test covers only the
 * spelling of the backend names.
 */
#include <gtest/gtest.h>

#include "gateway/gateway.h"
#include "gateway/internal.h"

namespace zol::gateway {
namespace {

// Up is set for each interface built here, so a test that wants a link that is down must clear it
// afterwards.
Interface iface(std::string name, std::vector<Address> addrs, bool loopback = false) {
  Interface i;
  i.Name = std::move(name);
  i.Up = true;
  i.Loopback = loopback;
  i.Addresses = std::move(addrs);
  return i;
}

// The two flags after the prefix length say IPv6 and global scope. The IPv4 helper passes false
// for both, even for a public address.
Address v4(std::string ip, int prefix) { return {std::move(ip), prefix, false, false}; }
Address v6(std::string ip, int prefix, bool global) { return {std::move(ip), prefix, true, global}; }

// A router: br-lan with the LAN, eth1 with the default route, a container
// bridge and a tailnet link; both backends and everything the kernel offers.
Machine router() {
  Machine m;
  // The order counts: the "no LAN found" case of the Refusals test cuts this list to its first
  // three entries and needs them to be lo, br-lan and eth1.
  m.Interfaces = {iface("lo", {v4("127.0.0.1", 8), v6("::1", 128, false)}, true),
                  iface("br-lan", {v4("192.168.50.1", 24), v6("2001:db8:50::1", 64, true), v6("fe80::1", 64, false)}),
                  iface("eth1", {v4("10.20.0.7", 16), v6("2001:db8:113::1", 64, true)}),
                  iface("docker0", {v4("172.17.0.1", 16)}),
                  iface("br-0123456789ab", {v4("172.18.0.1", 16)}),
                  iface("tailscale0", {v4("100.101.102.103", 32), v6("fd7a:115c:a1e0::1", 128, false)}),
                  iface("guest0", {v4("192.168.60.1", 24)})};
  m.DefaultRoute = {"eth1"};
  m.DefaultRoute6 = {"eth1"};
  m.GlobalIPv6 = true;
  m.Root = true;
  m.Nft = "/usr/sbin/nft";
  m.IptablesRestore = "/usr/sbin/iptables-restore";
  m.IptablesSave = "/usr/sbin/iptables-save";
  m.Ip6tablesRestore = "/usr/sbin/ip6tables-restore";
  m.Ip6tablesSave = "/usr/sbin/ip6tables-save";
  // Everything starts as available, so that a case can take away just the ability it is about.
  m.NftWorks = m.NftTProxy = m.XtTProxy = m.XtTProxy6 = m.Nat6 = true;
  // One sysctl on and one off: only the one that is on has to be held off, which gives
  // BridgeNfOff4 true and BridgeNfOff6 false in the first test.
  m.BridgeNfIptables = 1;
  m.BridgeNfIp6tables = 0;
  return m;
}

Settings settings() {
  Settings s;
  s.RedirPort = 7892;
  s.TProxyPort = 7893;
  s.DnsPort = 1053;
  return s;
}

TEST(Plan, LanFoundDirectNetworksAndModes) {
  auto rs = Plan(settings(), router());
  ASSERT_TRUE(rs) << rs.error().message();
  EXPECT_EQ(rs->Firewall, Backend::Nft);
  // Private IPv4 without the default route, no container or overlay link.
  EXPECT_EQ(rs->LanInterfaces, (std::vector<std::string>{"br-lan", "guest0"}));
  // The reserved ranges cover the LAN's and the containers' networks; the
  // LAN's global IPv6 prefix joins the direct ones.
  EXPECT_EQ(rs->Direct4, (std::vector<std::string>{"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8",
                                                    "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16",
                                                    "224.0.0.0/4", "240.0.0.0/4"}));
  // 2001:db8:50::1/64 on br-lan gives 2001:db8:50::/64. The prefix of eth1 stays out because eth1
  // is no LAN link, and the tailnet address already lies in fc00::/7.
  EXPECT_EQ(rs->Direct6, (std::vector<std::string>{"::1/128", "2001:db8:50::/64", "fc00::/7", "fe80::/10", "ff00::/8"}));
  EXPECT_EQ(rs->FakeIP4, "198.18.0.0/15");
  EXPECT_TRUE(rs->TProxy);
  EXPECT_EQ(rs->IPv6, IPv6Mode::Catch);
  EXPECT_TRUE(rs->BridgeNfOff4);
  EXPECT_FALSE(rs->BridgeNfOff6);
  EXPECT_TRUE(rs->Warnings.empty());
}

TEST(Plan, BypassNetworksJoinTheDirectOnesMerged) {
  Settings s = settings();
  // The second entry has no prefix length and counts as a single host, a /32, which the /24 before
  // it covers.
  s.Bypass = {"203.0.113.0/24", "203.0.113.7", "198.51.100.0/24", "2001:db8:100::/48", "10.1.0.0/16"};
  auto rs = Plan(s, router());
  ASSERT_TRUE(rs) << rs.error().message();
  auto has = [](const std::vector<std::string>& v, std::string_view x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  EXPECT_TRUE(has(rs->Direct4, "203.0.113.0/24"));
  EXPECT_FALSE(has(rs->Direct4, "203.0.113.7/32"));  // inside the /24
  EXPECT_FALSE(has(rs->Direct4, "10.1.0.0/16"));     // inside 10/8
  EXPECT_TRUE(has(rs->Direct4, "198.51.100.0/24"));
  EXPECT_TRUE(has(rs->Direct6, "2001:db8:100::/48"));
  // A network that holds every IPv4 address would leave nothing to catch, so the plan fails
  // instead of accepting it.
  s.Bypass = {"0.0.0.0/0"};
  EXPECT_FALSE(Plan(s, router()));
}

TEST(Plan, IPv6RefusedWhenItCannotBeCaught) {
  struct Case {
    const char* name;
    void (*change)(Machine&, Settings&);
    const char* warning;  // "" for none
  } cases[] = {
      {"no global address", [](Machine& m, Settings&) { m.GlobalIPv6 = false; }, ""},
      {"no TPROXY", [](Machine& m, Settings&) { m.NftTProxy = false; }, "the kernel lacks TPROXY"},
      {"no IPv6 NAT for the DNS", [](Machine& m, Settings&) { m.Nat6 = false; }, "IPv6 NAT"},
      {"iptables without TPROXY", [](Machine& m, Settings& s) { s.Firewall = Backend::Iptables; m.XtTProxy = false; },
       "the kernel lacks TPROXY"},
      {"iptables, TPROXY for IPv4 only", [](Machine& m, Settings& s) { s.Firewall = Backend::Iptables; m.XtTProxy6 = false; },
       "IPv6 from the LAN is refused: the kernel lacks TPROXY"},
  };
  // Each case must still give a plan: IPv6 that cannot be caught is refused to the LAN, not
  // treated as an error. The warnings are joined so that the expected text may stand in any of
  // them.
  for (const Case& c : cases) {
    Machine m = router();
    Settings s = settings();
    c.change(m, s);
    auto rs = Plan(s, m);
    ASSERT_TRUE(rs) << c.name << ": " << rs.error().message();
    EXPECT_EQ(rs->IPv6, IPv6Mode::Reject) << c.name;
    std::string all;
    for (const std::string& w : rs->Warnings) all += w + "\n";
    if (*c.warning) {
      EXPECT_NE(all.find(c.warning), std::string::npos) << c.name << ": " << all;
    }
  }
  // Without IPv6 NAT but with the DNS hijack off, IPv6 is still caught.
  Machine m = router();
  // The IPv6 NAT serves only to redirect DNS queries, so losing it does not matter once nothing is
  // redirected.
  m.Nat6 = false;
  Settings s = settings();
  s.DnsHijack = false;
  EXPECT_EQ(Plan(s, m)->IPv6, IPv6Mode::Catch);
}

TEST(Plan, Refusals) {
  struct Case {
    const char* name;
    void (*change)(Machine&, Settings&);
    const char* error;
  } cases[] = {
      {"not root", [](Machine& m, Settings&) { m.Root = false; }, "the gateway needs root"},
      {"no backend", [](Machine& m, Settings&) { m.NftWorks = false; m.IptablesRestore = ""; },
       "neither nft nor iptables works here"},
      {"nft asked, missing", [](Machine& m, Settings& s) { s.Firewall = Backend::Nft; m.NftWorks = false; m.Nft = ""; },
       "nft is not installed"},
      {"iptables asked, missing", [](Machine& m, Settings& s) { s.Firewall = Backend::Iptables; m.IptablesRestore = ""; },
       "iptables-restore is not installed"},
      {"IPv6 cannot be refused", [](Machine& m, Settings& s) { s.Firewall = Backend::Iptables; m.Ip6tablesRestore = ""; },
       "the LAN's IPv6 cannot be refused"},
      {"named interface missing", [](Machine&, Settings& s) { s.LanInterfaces = {"br0"}; }, "no LAN interface \"br0\""},
      {"no LAN found", [](Machine& m, Settings&) { m.Interfaces.resize(3); m.DefaultRoute = {"br-lan", "eth1"}; },
       "no LAN interface found"},
      {"routing mark matches", [](Machine&, Settings& s) { s.RoutingMark = s.Mark; }, "routing mark"},
      {"fake-IP range", [](Machine&, Settings& s) { s.FakeIPRange = "198.18.0.0/33"; }, "invalid fake-IP range"},
      {"no ports", [](Machine&, Settings& s) { s.TProxyPort = 0; }, "ports"},
  };
  // Errors are matched by a part of their text. In the "no LAN found" case br-lan and eth1 both
  // carry a default route and lo is a loopback, so none of the three remaining interfaces
  // qualifies.
  for (const Case& c : cases) {
    Machine m = router();
    Settings s = settings();
    c.change(m, s);
    auto rs = Plan(s, m);
    ASSERT_FALSE(rs) << c.name;
    EXPECT_NE(rs.error().message().find(c.error), std::string::npos) << c.name << ": " << rs.error().message();
  }
  // Two refusals must also be recognisable by kind, not only by their text.
  Machine m = router();
  m.Root = false;
  EXPECT_TRUE(Plan(settings(), m).error().is(ErrNotRoot));
  // Starts over with a new machine, since the missing root above would be a reason to refuse by
  // itself.
  m = router();
  m.NftWorks = false;
  m.IptablesRestore = "";
  EXPECT_TRUE(Plan(settings(), m).error().is(ErrNoFirewall));
}

TEST(Plan, NamedLanInterfacesAndOddNames) {
  Machine m = router();
  // This link has a private address and no default route, so its name alone keeps it out: a double
  // quote would end the quoted interface name in the nft text early.
  m.Interfaces.push_back(iface("we\"ird", {v4("192.168.70.1", 24)}));
  Settings s = settings();
  auto rs = Plan(s, m);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->LanInterfaces, (std::vector<std::string>{"br-lan", "guest0"}));  // the odd name is passed over
  // Naming interfaces replaces the search, so br-lan is absent from the result, and a name given
  // twice counts once.
  s.LanInterfaces = {"guest0", "guest0"};
  EXPECT_EQ(Plan(s, m)->LanInterfaces, std::vector<std::string>{"guest0"});
  // Found by the search, the odd name is skipped, but asked for by name it must fail, or the user
  // would believe that link is covered.
  s.LanInterfaces = {"we\"ird"};
  EXPECT_FALSE(Plan(s, m));
}

TEST(Backend, NamesRoundTrip) {
  for (Backend b : {Backend::Auto, Backend::Nft, Backend::Iptables}) EXPECT_EQ(*ParseBackend(BackendName(b)), b);
  auto bad = ParseBackend("pf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown firewall \"pf\" (auto, nft or iptables)");
}

}  // namespace
}  // namespace zol::gateway
