// The TUN's bypass: which interfaces count, how their addresses become
// networks, what is never listed, covering and order; the user's values;
// the TUN block it goes into.
#include <gtest/gtest.h>

#include "patch/patch.h"
#include "patch/steps.h"

namespace zol::patch {
namespace {

using Strings = std::vector<std::string>;

Strings cidrs(const std::vector<BypassNet>& l) {
  Strings out;
  for (const auto& b : l) out.push_back(b.CIDR + (b.Interface.empty() ? "" : " " + b.Interface));
  return out;
}

TEST(Bypass, ListFromInterfaces) {
  struct Case {
    const char* name;
    // Interface name, address and prefix length; an empty address with -1 is an interface that has
    // no address yet.
    std::vector<InterfaceAddr> ifaces;
    Strings own;
    Strings want;  // "CIDR INTERFACE", or "CIDR" for the user's own
  };
  const Case cases[] = {
      {"nothing found", {{"eth0", "192.168.1.2", 24}, {"lo", "127.0.0.1", 8}}, {}, {}},
      {"each kind, in kind order, veth and others left out",
       {{"veth12ab", "10.9.0.1", 24},
        {"cni0", "10.22.0.1", 16},
        {"podman0", "10.88.0.1", 16},
        {"br-0abc", "172.18.0.1", 16},
        {"docker0", "172.17.0.1", 16},
        {"wg0", "10.7.0.2", 24},
        {"ztabcdef12", "10.147.17.5", 24},
        {"eth9", "192.168.50.2", 24}},
       {},
       {"10.147.17.0/24 ztabcdef12", "10.7.0.0/24 wg0", "172.17.0.0/16 docker0", "172.18.0.0/16 br-0abc",
        "10.88.0.0/16 podman0", "10.22.0.0/16 cni0"}},
      {"tailnet ranges cover the tailnet's own addresses",
       {{"tailscale0", "100.101.102.103", 32}, {"tailscale0", "fd7a:115c:a1e0::1234", 128}},
       {},
       {"100.64.0.0/10 tailscale0", "fd7a:115c:a1e0::/48 tailscale0"}},
      {"tailnet ranges even before the interface has an address",
       {{"tailscale0", "", -1}},
       {},
       {"100.64.0.0/10 tailscale0", "fd7a:115c:a1e0::/48 tailscale0"}},
      {"host prefixes add only themselves; IPv4 first, then by value",
       {{"wg1", "fd00:77::2", 128}, {"wg1", "10.8.0.9", 32}, {"wg0", "10.7.0.2", 32}},
       {},
       {"10.7.0.2/32 wg0", "10.8.0.9/32 wg1", "fd00:77::2/128 wg1"}},
      {"link-local, loopback, multicast and default never listed",
       {{"docker0", "fe80::42:acff:fe11:1", 64},
        {"docker0", "169.254.3.4", 16},
        {"wg0", "127.0.0.2", 8},
        {"wg0", "0.0.0.0", 0},
        {"wg0", "::", 0},
        {"zt0", "224.0.0.5", 4},
        {"zt0", "ff02::1", 16},
        {"docker0", "172.17.0.1", 16}},
       {"fe80::/10", "0.0.0.0/0"},
       {"172.17.0.0/16 docker0"}},
      {"nothing a wider entry covers, in either direction, and no duplicates",
       {{"docker0", "172.17.0.1", 16}, {"br-1", "172.17.5.1", 24}, {"br-2", "172.17.0.1", 16}},
       {"172.17.9.0/24", "10.0.0.0/8", "10.1.0.0/16", "10.0.0.0/8", "192.0.2.7"},
       {"172.17.0.0/16 docker0", "10.0.0.0/8", "192.0.2.7/32"}},
      {"the user's wider network drops what was found inside it",
       {{"docker0", "172.17.0.1", 16}, {"wg0", "10.7.0.2", 24}},
       {"172.16.0.0/12"},
       {"10.7.0.0/24 wg0", "172.16.0.0/12"}},
      {"the user's values are checked again (the state file is outside input)",
       {},
       {"junk", "10.0.0.0/33", "::/0", "2001:db8::/32"},
       {"2001:db8::/32"}},
      {"an address that does not parse is skipped",
       {{"wg0", "10.7.0.300", 24}, {"wg0", "10.7.1.1", 99}, {"wg1", "10.9.0.1", 24}},
       {},
       {"10.9.0.0/24 wg1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cidrs(BypassList(c.ifaces, c.own)), c.want);
    // The interfaces' order does not change the list.
    std::vector<InterfaceAddr> reversed(c.ifaces.rbegin(), c.ifaces.rend());
    // This matters most for duplicates: reversed, br-2 comes before docker0 with the same network,
    // yet the entry must still carry docker0's name.
    EXPECT_EQ(cidrs(BypassList(reversed, c.own)), c.want);
  }
}

TEST(Bypass, UserValues) {
  struct Case {
    const char* in;
    const char* want;  // the network, or the error
  } cases[] = {
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"192.0.2.77/24", "192.0.2.0/24"},
      {"192.0.2.77", "192.0.2.77/32"},
      {"2001:DB8::1/32", "2001:db8::/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"010.0.0.0/8", "invalid bypass \"010.0.0.0/8\" (use a network such as 192.0.2.0/24 or 2001:db8::/32, or one "
                      "address)"},
      {"10.0.0.0/+8", "invalid bypass \"10.0.0.0/+8\" (use a network such as 192.0.2.0/24 or 2001:db8::/32, or one "
                      "address)"},
      {"10.0.0.0/", "invalid bypass \"10.0.0.0/\" (use a network such as 192.0.2.0/24 or 2001:db8::/32, or one "
                    "address)"},
      {"fe80::1%eth0", "invalid bypass \"fe80::1%eth0\" (use a network such as 192.0.2.0/24 or 2001:db8::/32, or "
                       "one address)"},
      {"::1", "invalid bypass \"::1\": loopback addresses are never bypassed"},
      {"ff00::/8", "invalid bypass \"ff00::/8\": multicast addresses are never bypassed"},
      {"169.254.0.0/16", "invalid bypass \"169.254.0.0/16\": link-local addresses are never bypassed"},
      {"128.0.0.0/1", "invalid bypass \"128.0.0.0/1\": link-local addresses are never bypassed"},
      {"198.18.0.0/15", "invalid bypass \"198.18.0.0/15\": it overlaps the fake-IP range 198.18.0.0/15"},
      {"192.0.0.0/3", "invalid bypass \"192.0.0.0/3\": it overlaps the fake-IP range 198.18.0.0/15"},
      {"198.19.255.255", "invalid bypass \"198.19.255.255\": it overlaps the fake-IP range 198.18.0.0/15"},
      {"fdfe:dcba:9876::/48", "invalid bypass \"fdfe:dcba:9876::/48\": it overlaps the TUN address "
                              "fdfe:dcba:9876::1/126"},
      {"198.20.0.0/16", "198.20.0.0/16"},
  };
  for (const auto& c : cases) {
    auto r = ParseBypass(c.in);
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.in;
  }
}

// The steps share one BuildOptions and change it as they go, so each expectation depends on the
// settings left by the steps before it.
TEST(Bypass, TunBlockCarriesTheList) {
  const char* profile = "proxies: []\ntun: {enable: true, route-exclude-address: [1.2.3.0/24]}\n";
  BuildOptions o;
  o.Secret = "s";
  o.Stack = "gvisor";
  // Fixed interfaces keep the expected list independent of the network of the machine running the
  // test.
  o.Interfaces = {{"docker0", "172.17.0.1", 16}};
  o.Bypass = {"192.0.2.0/24"};

  // Builds with the given options, hands the full result back through res and returns its YAML
  // decoded, so the checks compare values and not formatting.
  auto read = [&](const BuildOptions& opts, Built* res) {
    auto r = Build(profile, opts);
    EXPECT_TRUE(r.has_value());
    *res = *r;
    return *decodeYAML(r->YAML);
  };
  Built res;
  // Without TUN there is no block and nothing bypassed.
  Node root = read(o, &res);
  EXPECT_EQ(root.get("tun"), nullptr);
  EXPECT_TRUE(res.Bypassed.empty());

  o.Tun = true;
  root = read(o, &res);
  // The block carries bare networks; the interface names appear only in Bypassed.
  EXPECT_EQ(field(field(root, "tun"), "route-exclude-address"), textList(Strings{"172.17.0.0/16", "192.0.2.0/24"}));
  // An empty interface name marks the user's own entry.
  EXPECT_EQ(res.Bypassed, (std::vector<BypassNet>{{"172.17.0.0/16", "docker0"}, {"192.0.2.0/24", ""}}));

  // Drops docker0's network although Interfaces is still set; the user's entry must stay.
  o.NoAutoBypass = true;
  root = read(o, &res);
  EXPECT_EQ(field(field(root, "tun"), "route-exclude-address"), textList(Strings{"192.0.2.0/24"}));

  // An empty list leaves the key out: the subscription's never survives.
  o.Bypass.clear();
  root = read(o, &res);
  // NoAutoBypass is still on, so both sources are empty now. Checking for a map first makes the
  // null below mean a missing key in a present block, not a missing block.
  ASSERT_TRUE(field(root, "tun").isMap());
  EXPECT_EQ(field(root, "tun").get("route-exclude-address"), nullptr);
  EXPECT_TRUE(res.Bypassed.empty());
}

// The fake-IP range and the TUN's own address never go around the TUN: an
// interface network over them is left out, a user's network over them
// (stored before this check, or over the profile's own range) fails the
// build naming what it overlaps.
TEST(Bypass, TheCoresOwnAddressesStayInTheTun) {
  const std::vector<InterfaceAddr> ifaces = {
      {"br-overlay", "198.18.5.1", 24}, {"docker0", "172.17.0.1", 16}, {"zt0", "28.3.0.1", 16}};
  EXPECT_EQ(cidrs(BypassList(ifaces, {})), (Strings{"28.3.0.0/16 zt0", "172.17.0.0/16 docker0"}));
  EXPECT_EQ(cidrs(BypassList(ifaces, {}, TunOwnNets("28.0.0.0/8"))),
            (Strings{"172.17.0.0/16 docker0", "198.18.5.0/24 br-overlay"}));
  // The tailnet's fixed range goes the same way when a fake-IP range covers it.
  EXPECT_EQ(cidrs(BypassList({{"tailscale0", "", -1}}, {}, TunOwnNets("100.0.0.0/8"))),
            (Strings{"fd7a:115c:a1e0::/48 tailscale0"}));
  // The first entry is the fake-IP range; text that is no network falls back to the default.
  EXPECT_EQ(TunOwnNets("not a network")[0].CIDR, "198.18.0.0/15");
  // This one does parse, but taken as the range it would overlap every IPv4 bypass, so the default
  // is used as well.
  EXPECT_EQ(TunOwnNets("0.0.0.0/0")[0].CIDR, "198.18.0.0/15");

  struct Case {
    const char* name;
    std::string profile;
    Strings bypass;
    std::string want;  // the error; "" when the build succeeds
  } cases[] = {
      {"a stored bypass over the default range", "proxies: []\n", {"192.0.0.0/3"},
       "invalid bypass \"192.0.0.0/3\": it overlaps the fake-IP range 198.18.0.0/15"},
      {"over the TUN address", "proxies: []\n", {"198.18.0.1"},
       "invalid bypass \"198.18.0.1\": it overlaps the fake-IP range 198.18.0.0/15"},
      {"over the profile's own range",
       "proxies: []\ndns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 28.0.0.0/8}\n", {"28.1.0.0/16"},
       "invalid bypass \"28.1.0.0/16\": it overlaps the fake-IP range 28.0.0.0/8"},
      {"the default range is free when the profile moves it",
       "proxies: []\ndns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 28.0.0.0/8}\n", {"198.18.0.0/16"},
       "invalid bypass \"198.18.0.0/16\": it overlaps the TUN address 198.18.0.1/30"},
      {"and beside the TUN address it may go around",
       "proxies: []\ndns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 28.0.0.0/8}\n", {"198.19.0.0/16"}, ""},
      {"a network beside them", "proxies: []\n", {"198.20.0.0/16"}, ""},
  };
  for (const auto& c : cases) {
    BuildOptions o;
    o.Secret = "s";
    o.Stack = "gvisor";
    o.Tun = true;
    // Set directly, without ParseBypass, as a stored value would be, so Build itself has to refuse
    // it.
    o.Bypass = c.bypass;
    auto r = Build(c.profile, o);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zol::patch
