/*
 * Compares the firewall text made from a rule set with what nft and iptables-restore are to be
 * given, and reads listings back in the other direction. The rule sets come from small(), filled
 * in by hand, so Plan plays no part. Two tests pin the complete text for the plain case, and the
 * variants check only the fragments that differ. The listing tests parse sample output of the
 * tools; what ParseIptablesSave finds there is then passed to RenderIptables and
 * RenderIptablesRemove, which must replace or delete exactly those pieces.
 */
#include <gtest/gtest.h>

#include "gateway/gateway.h"
#include "gateway/internal.h"

namespace zol::gateway {
namespace {

// A small rule set: one LAN bridge, a short direct list, IPv6 caught.
RuleSet small() {
  // The IPv6 fake range and the two bridge sysctl flags stay at their defaults, so the complete
  // texts below hold no line for them. The mark 0x01000000 in those texts is a default too.
  RuleSet rs;
  rs.LanInterfaces = {"br-lan"};
  rs.Direct4 = {"10.0.0.0/8", "192.168.0.0/16"};
  rs.Direct6 = {"fc00::/7", "fe80::/10"};
  rs.FakeIP4 = "198.18.0.0/15";
  rs.TProxy = true;
  rs.IPv6 = IPv6Mode::Catch;
  rs.RedirPort = 7892;
  rs.TProxyPort = 7893;
  rs.DnsPort = 1053;
  rs.DnsHijack = true;
  return rs;
}

// The searched text may span several lines, which is how the tests below check that one rule
// directly follows another.
bool has(const std::string& text, std::string_view line) { return text.find(line) != std::string::npos; }

TEST(RenderNft, CatchingBothFamilies) {
  // The first line creates the table if it is absent, so that the delete after it cannot fail; nft
  // loads the whole text as one transaction. In prerouting the order decides: port 53 returns
  // first and is left to the dns chain, whose priority comes later, and the fake range is caught
  // before the local and direct checks can let it pass. The input chain keeps the proxy's ports
  // closed to links other than the LAN and loopback.
  EXPECT_EQ(RenderNft(small()), R"(table inet zol {}
delete table inet zol
table inet zol {
	set direct4 {
		type ipv4_addr
		flags interval
		elements = { 10.0.0.0/8, 192.168.0.0/16 }
	}
	set direct6 {
		type ipv6_addr
		flags interval
		elements = { fc00::/7, fe80::/10 }
	}
	counter caught4 {
	}
	counter caught6 {
	}
	counter refused6 {
	}
	chain prerouting {
		type filter hook prerouting priority mangle; policy accept;
		iifname != { "br-lan" } return
		ct direction reply return
		meta l4proto { tcp, udp } th dport 53 return
		ip daddr 198.18.0.0/15 goto catch4
		fib daddr type { local, broadcast, anycast, multicast } return
		ip daddr @direct4 return
		ip6 daddr @direct6 return
		meta nfproto ipv4 goto catch4
		meta nfproto ipv6 goto catch6
	}
	chain catch4 {
		meta l4proto { tcp, udp } tproxy ip to 127.0.0.1:7893 meta mark set meta mark | 0x01000000 counter name "caught4" accept
	}
	chain catch6 {
		meta l4proto { tcp, udp } tproxy ip6 to [::1]:7893 meta mark set meta mark | 0x01000000 counter name "caught6" accept
	}
	chain dns {
		type nat hook prerouting priority dstnat; policy accept;
		iifname != { "br-lan" } return
		meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 counter name "caught4" redirect to :1053
		meta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 counter name "caught6" redirect to :1053
	}
	chain forward {
		type filter hook forward priority filter - 1; policy accept;
		iifname != { "br-lan" } return
		meta nfproto ipv4 return
		ct direction reply return
		meta l4proto { tcp, udp } th dport 53 goto refuse6
		ip6 daddr @direct6 return
		goto refuse6
	}
	chain input {
		type filter hook input priority filter - 1; policy accept;
		iifname { "br-lan", "lo" } return
		meta l4proto { tcp, udp } th dport { 7892, 7893, 1053 } drop
	}
	chain refuse6 {
		counter name "refused6"
		meta l4proto tcp reject with tcp reset
		reject with icmpv6 type admin-prohibited
	}
}
)");
}

TEST(RenderIptables, CatchingBothFamilies) {
  // The empty last argument says that none of our chains exist yet, so each is declared with a
  // colon line. The jumps are inserted at position 1 to run ahead of a firmware's own rules. Port
  // 53 takes two rules because a rule matches one protocol. As in the nft text, the fake range is
  // caught before the direct networks return.
  EXPECT_EQ(RenderIptables(small(), Family::V4, {}), R"(*mangle
:ZOL_PRE - [0:0]
:ZOL_CATCH - [0:0]
-A ZOL_PRE -m conntrack --ctdir REPLY -j RETURN
-A ZOL_PRE -p udp -m udp --dport 53 -j RETURN
-A ZOL_PRE -p tcp -m tcp --dport 53 -j RETURN
-A ZOL_PRE -d 198.18.0.0/15 -j ZOL_CATCH
-A ZOL_PRE -m addrtype --dst-type LOCAL -j RETURN
-A ZOL_PRE -m addrtype --dst-type BROADCAST -j RETURN
-A ZOL_PRE -d 10.0.0.0/8 -j RETURN
-A ZOL_PRE -d 192.168.0.0/16 -j RETURN
-A ZOL_PRE -j ZOL_CATCH
-A ZOL_CATCH -p tcp -j TPROXY --on-port 7893 --on-ip 127.0.0.1 --tproxy-mark 0x01000000/0x01000000
-A ZOL_CATCH -p udp -j TPROXY --on-port 7893 --on-ip 127.0.0.1 --tproxy-mark 0x01000000/0x01000000
-I PREROUTING 1 -i br-lan -j ZOL_PRE
COMMIT
*nat
:ZOL_DNS - [0:0]
-A ZOL_DNS -p udp -m udp --dport 53 -j REDIRECT --to-ports 1053
-A ZOL_DNS -p tcp -m tcp --dport 53 -j REDIRECT --to-ports 1053
-I PREROUTING 1 -i br-lan -j ZOL_DNS
COMMIT
*filter
:ZOL_IN - [0:0]
-A ZOL_IN -i br-lan -j RETURN
-A ZOL_IN -i lo -j RETURN
-A ZOL_IN -p tcp -m multiport --dports 7892,7893,1053 -j DROP
-A ZOL_IN -p udp -m multiport --dports 7892,7893,1053 -j DROP
-I INPUT 1 -j ZOL_IN
COMMIT
)");
  // IPv6 has no broadcast, and small() has no IPv6 fake range, so those two rules are absent.
  // ZOL_FWD refuses what was not caught and would be forwarded, such as ICMP; port 53 comes before
  // the direct networks, so DNS sent to one of them is refused too. A TCP reset can answer only
  // TCP, hence the second REJECT for the rest. ZOL_V6_CAUGHT holds no rules: its presence marks
  // the catching mode, and the refusing variant must not have it.
  EXPECT_EQ(RenderIptables(small(), Family::V6, {}), R"(*mangle
:ZOL_PRE - [0:0]
:ZOL_CATCH - [0:0]
-A ZOL_PRE -m conntrack --ctdir REPLY -j RETURN
-A ZOL_PRE -p udp -m udp --dport 53 -j RETURN
-A ZOL_PRE -p tcp -m tcp --dport 53 -j RETURN
-A ZOL_PRE -m addrtype --dst-type LOCAL -j RETURN
-A ZOL_PRE -d fc00::/7 -j RETURN
-A ZOL_PRE -d fe80::/10 -j RETURN
-A ZOL_PRE -j ZOL_CATCH
-A ZOL_CATCH -p tcp -j TPROXY --on-port 7893 --on-ip ::1 --tproxy-mark 0x01000000/0x01000000
-A ZOL_CATCH -p udp -j TPROXY --on-port 7893 --on-ip ::1 --tproxy-mark 0x01000000/0x01000000
-I PREROUTING 1 -i br-lan -j ZOL_PRE
COMMIT
*nat
:ZOL_DNS - [0:0]
-A ZOL_DNS -p udp -m udp --dport 53 -j REDIRECT --to-ports 1053
-A ZOL_DNS -p tcp -m tcp --dport 53 -j REDIRECT --to-ports 1053
-I PREROUTING 1 -i br-lan -j ZOL_DNS
COMMIT
*filter
:ZOL_IN - [0:0]
:ZOL_FWD - [0:0]
:ZOL_REFUSE - [0:0]
:ZOL_V6_CAUGHT - [0:0]
-A ZOL_IN -i br-lan -j RETURN
-A ZOL_IN -i lo -j RETURN
-A ZOL_IN -p tcp -m multiport --dports 7892,7893,1053 -j DROP
-A ZOL_IN -p udp -m multiport --dports 7892,7893,1053 -j DROP
-A ZOL_FWD -m conntrack --ctdir REPLY -j RETURN
-A ZOL_FWD -p udp -m udp --dport 53 -j ZOL_REFUSE
-A ZOL_FWD -p tcp -m tcp --dport 53 -j ZOL_REFUSE
-A ZOL_FWD -d fc00::/7 -j RETURN
-A ZOL_FWD -d fe80::/10 -j RETURN
-A ZOL_FWD -j ZOL_REFUSE
-A ZOL_REFUSE -p tcp -j REJECT --reject-with tcp-reset
-A ZOL_REFUSE -j REJECT --reject-with icmp6-adm-prohibited
-I INPUT 1 -j ZOL_IN
-I FORWARD 1 -i br-lan -j ZOL_FWD
COMMIT
)");
}

// The variants, by the lines that make them.
TEST(Render, Variants) {
  // Each case changes small() and lists fragments that must, or in the Not lists must not, occur
  // in the nft text and in the iptables text of each family.
  struct Case {
    const char* name;
    void (*change)(RuleSet&);
    std::vector<std::string_view> nft, nftNot, v4, v6, v6Not;
  } cases[] = {
      {"IPv6 refused",
       [](RuleSet& rs) { rs.IPv6 = IPv6Mode::Reject; },
       {"iifname { \"br-lan\" } meta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 goto refuse6\n"},
       {"chain catch6", "meta nfproto ipv6 goto catch6", "redirect to :1053\n\t\tmeta nfproto ipv6"},
       {"-j TPROXY --on-port 7893 --on-ip 127.0.0.1"},
       {"-A ZOL_IN -i br-lan -p udp -m udp --dport 53 -j ZOL_REFUSE\n", "-A ZOL_FWD -j ZOL_REFUSE\n"},
       {"*mangle", "*nat", "ZOL_V6_CAUGHT"}},
      {"no TPROXY: TCP redirected",
       [](RuleSet& rs) {
         // Without TPROXY the nat table's REDIRECT takes over, for TCP only, and ZOL_PRE moves
         // from mangle to nat. IPv6 is set to refused along with it, the same pair that Plan
         // gives.
         rs.TProxy = false;
         rs.IPv6 = IPv6Mode::Reject;
       },
       {"type nat hook prerouting priority dstnat; policy accept;\n\t\tiifname != { \"br-lan\" } return\n\t\tct direction",
        "meta l4proto tcp counter name \"caught4\" redirect to :7892\n"},
       {"tproxy"},
       {"*nat\n:ZOL_PRE - [0:0]\n", "-A ZOL_CATCH -p tcp -j REDIRECT --to-ports 7892\n"},
       {"-A ZOL_FWD -j ZOL_REFUSE\n"},
       {"TPROXY"}},
      {"no DNS hijack",
       [](RuleSet& rs) { rs.DnsHijack = false; },
       {"th dport { 7892, 7893 } drop"},
       {"chain dns", "dport 53"},
       {"--dports 7892,7893 -j DROP"},
       {"--dports 7892,7893 -j DROP"},
       {"--dport 53", "ZOL_DNS"}},
      {"two LAN interfaces",
       [](RuleSet& rs) { rs.LanInterfaces = {"br-lan", "br-guest"}; },
       {"iifname != { \"br-lan\", \"br-guest\" } return\n", "iifname { \"br-lan\", \"br-guest\", \"lo\" } return\n"},
       {},
       {"-I PREROUTING 1 -i br-lan -j ZOL_PRE\n-I PREROUTING 1 -i br-guest -j ZOL_PRE\n",
        "-A ZOL_IN -i br-guest -j RETURN\n"},
       {"-I FORWARD 1 -i br-guest -j ZOL_FWD\n"},
       {}},
      {"fake IPv6 range and the bridge sysctls held",
       [](RuleSet& rs) {
         // fc00::/18 lies inside the direct network fc00::/7, so its catch rule has to come first
         // or the fake addresses would go out directly.
         rs.FakeIP6 = "fc00::/18";
         // Empty chains record that a sysctl was on before it was turned off, so the old value can
         // still be given back after a second apply. For iptables both marks stand in the IPv4
         // text, and the IPv6 text must have neither.
         rs.BridgeNfOff4 = rs.BridgeNfOff6 = true;
       },
       {"ip6 daddr fc00::/18 goto catch6\n", "chain bridge-nf-call-iptables-was-on {\n",
        "chain bridge-nf-call-ip6tables-was-on {\n"},
       {},
       {":ZOL_BRNF4_WAS_ON - [0:0]\n:ZOL_BRNF6_WAS_ON - [0:0]\n"},
       {"-A ZOL_PRE -d fc00::/18 -j ZOL_CATCH\n-A ZOL_PRE -m addrtype --dst-type LOCAL"},
       {"BRNF"}},
  };
  for (const Case& c : cases) {
    RuleSet rs = small();
    c.change(rs);
    // All three texts are made for each case, with nothing present beforehand, and a failed check
    // prints the complete text it searched.
    std::string nft = RenderNft(rs), v4 = RenderIptables(rs, Family::V4, {}), v6 = RenderIptables(rs, Family::V6, {});
    for (auto l : c.nft) EXPECT_TRUE(has(nft, l)) << c.name << ": no " << l << " in\n" << nft;
    // Some fragments forbid a sequence and not a single line: with IPv6 refused, the IPv4 DNS
    // redirect may stay, but no IPv6 rule may follow it.
    for (auto l : c.nftNot) EXPECT_FALSE(has(nft, l)) << c.name << ": " << l << " in\n" << nft;
    for (auto l : c.v4) EXPECT_TRUE(has(v4, l)) << c.name << ": no " << l << " in\n" << v4;
    for (auto l : c.v6) EXPECT_TRUE(has(v6, l)) << c.name << ": no " << l << " in\n" << v6;
    for (auto l : c.v6Not) EXPECT_FALSE(has(v6, l)) << c.name << ": " << l << " in\n" << v6;
  }
}

// What iptables-save prints after a load of ours beside a firmware rule.
constexpr std::string_view saved4 = R"(# Generated by iptables-save v1.8.9 (nf_tables)
*mangle
:PREROUTING ACCEPT [0:0]
:ZOL_CATCH - [0:0]
:ZOL_PRE - [0:0]
[3:180] -A PREROUTING -i br-lan -j ZOL_PRE
[0:0] -A PREROUTING -i wan0 -j RETURN
[2:120] -A ZOL_CATCH -p tcp -j TPROXY --on-port 7893 --on-ip 127.0.0.1 --tproxy-mark 0x1000000/0x1000000
[5:300] -A ZOL_CATCH -p udp -j TPROXY --on-port 7893 --on-ip 127.0.0.1 --tproxy-mark 0x1000000/0x1000000
[0:0] -A ZOL_PRE -p udp -m udp --dport 53 -j RETURN
[0:0] -A ZOL_PRE -j ZOL_CATCH
COMMIT
*filter
:INPUT ACCEPT [0:0]
:ZOL_IN - [0:0]
[0:0] -A INPUT -j ZOL_IN
[0:0] -A ZOL_IN -i lo -j RETURN
COMMIT
*nat
:PREROUTING ACCEPT [0:0]
:ZOL_DNS - [0:0]
[4:240] -A ZOL_DNS -p udp -m udp --dport 53 -j REDIRECT --to-ports 1053
COMMIT
)";

TEST(IptablesListing, PiecesCountersAndWhatIsMissing) {
  auto l = detail::ParseIptablesListing(saved4, Family::V4);
  // The names keep the order of the listing, with filter before nat here, and carry their table in
  // front because a chain belongs to one table.
  EXPECT_EQ(l.Present.Chains, (std::vector<std::string>{"mangle ZOL_CATCH", "mangle ZOL_PRE", "filter ZOL_IN", "nat ZOL_DNS"}));
  // Only jumps from the built-in chains count. The wan0 rule belongs to the firmware, and the step
  // from ZOL_PRE to ZOL_CATCH goes away with its chain. The counters are cut off, which leaves the
  // rule text that a later -D needs.
  EXPECT_EQ(l.Present.Jumps, (std::vector<std::string>{"mangle -A PREROUTING -i br-lan -j ZOL_PRE", "filter -A INPUT -j ZOL_IN"}));
  // Taken from the -i of the PREROUTING jump, since the chains for catching do not name the
  // interface themselves.
  EXPECT_EQ(l.LanInterfaces, std::vector<std::string>{"br-lan"});
  EXPECT_TRUE(l.TProxy);
  EXPECT_TRUE(l.DnsHijack);
  // 2 and 5 packets from the two TPROXY rules plus 4 from the DNS redirect. The 3 on the
  // PREROUTING jump are left out, as they would count packets before it is known whether they are
  // caught.
  EXPECT_EQ(l.Caught, 11u);
  // The firmware flushed nat's PREROUTING: the DNS jump is gone.
  EXPECT_EQ(l.Missing, std::vector<std::string>{"jump to ZOL_DNS"});
  // The shorter parser must agree with the full listing, because its result decides what the next
  // load deletes.
  EXPECT_EQ(ParseIptablesSave(saved4), l.Present);
}

TEST(RenderIptables, ReplacesWhatIsPresentAndRemovesIt) {
  IptablesPresent p = ParseIptablesSave(saved4);
  std::string v4 = RenderIptables(small(), Family::V4, p);
  // Jumps out, chains emptied, each declared chain only when new.
  EXPECT_TRUE(has(v4, "*mangle\n-D PREROUTING -i br-lan -j ZOL_PRE\n-F ZOL_CATCH\n-F ZOL_PRE\n-A ZOL_PRE -m conntrack"))
      << v4;
  EXPECT_TRUE(has(v4, "*filter\n-D INPUT -j ZOL_IN\n-F ZOL_IN\n-A ZOL_IN -i br-lan -j RETURN\n")) << v4;
  // No -D stands here because the listing has no jump to ZOL_DNS: deleting a rule that does not
  // exist would make the load of the table fail.
  EXPECT_TRUE(has(v4, "*nat\n-F ZOL_DNS\n-A ZOL_DNS")) << v4;
  EXPECT_FALSE(has(v4, ":ZOL_PRE")) << v4;
  // Every chain in the listing is still wanted by small(), so none is deleted, only emptied and
  // filled again.
  EXPECT_FALSE(has(v4, "-X ")) << v4;

  // The order within a table is forced: a chain can be deleted only when it is empty and nothing
  // jumps to it. Since ZOL_PRE jumps to ZOL_CATCH, both are emptied before either is deleted.
  // Tables come out as mangle, nat, filter, whatever their order in the listing.
  EXPECT_EQ(RenderIptablesRemove(p), R"(*mangle
-D PREROUTING -i br-lan -j ZOL_PRE
-F ZOL_CATCH
-F ZOL_PRE
-X ZOL_CATCH
-X ZOL_PRE
COMMIT
*nat
-F ZOL_DNS
-X ZOL_DNS
COMMIT
*filter
-D INPUT -j ZOL_IN
-F ZOL_IN
-X ZOL_IN
COMMIT
)");
  // With nothing of ours present there is no text at all, not even an empty table section.
  EXPECT_EQ(RenderIptablesRemove({}), "");
  // A chain no longer wanted goes: the DNS chain once the hijack is off.
  RuleSet rs = small();
  // The chain is still in p from the listing but the rule set no longer asks for it, so the nat
  // section consists of its removal alone.
  rs.DnsHijack = false;
  EXPECT_TRUE(has(RenderIptables(rs, Family::V4, p), "*nat\n-F ZOL_DNS\n-X ZOL_DNS\nCOMMIT\n"));
}

TEST(NftListing, WhatTheTableHolds) {
  // A listing in the form nft prints, cut down to the parts the parser looks at. The chain named
  // after the IPv6 bridge sysctl is present and its IPv4 counterpart is not.
  constexpr std::string_view listed = R"(table inet zol {
	counter caught4 {
		packets 12 bytes 720
	}

	counter caught6 {
		packets 3 bytes 240
	}

	counter refused6 {
		packets 7 bytes 560
	}

	chain prerouting {
		type filter hook prerouting priority mangle; policy accept;
		iifname != { "br-lan", "br-guest" } return
		meta nfproto ipv6 goto catch6
	}

	chain catch4 {
		meta l4proto { tcp, udp } tproxy ip to 127.0.0.1:7893 meta mark set meta mark | 0x01000000 counter name "caught4" accept
	}

	chain catch6 {
		meta l4proto { tcp, udp } tproxy ip6 to [::1]:7893 meta mark set meta mark | 0x01000000 counter name "caught6" accept
	}

	chain dns {
		type nat hook prerouting priority dstnat; policy accept;
	}

	chain bridge-nf-call-ip6tables-was-on {
	}
}
)";
  auto l = detail::ParseNftListing(listed);
  EXPECT_TRUE(l.Table);
  // Both names come from the one set in the iifname line of prerouting, in the order they stand
  // there.
  EXPECT_EQ(l.LanInterfaces, (std::vector<std::string>{"br-lan", "br-guest"}));
  EXPECT_TRUE(l.TProxy);
  EXPECT_TRUE(l.Catch6);
  EXPECT_TRUE(l.DnsHijack);
  // The marker chains are told apart by name; finding one must not set the flag of the other.
  EXPECT_FALSE(l.BridgeNf4);
  EXPECT_TRUE(l.BridgeNf6);
  // The counters give packets, not bytes: 12 and not 720 for caught4.
  EXPECT_EQ(l.Caught4, 12u);
  EXPECT_EQ(l.Caught6, 3u);
  EXPECT_EQ(l.Refused6, 7u);
  // No output means no table, so an empty listing is a normal answer and not an error.
  EXPECT_FALSE(detail::ParseNftListing("").Table);
}

TEST(Networks, NormalizeDropsCoveredAndDuplicates) {
  std::vector<detail::Net> in;
  for (auto s : {"10.1.0.0/16", "10.0.0.0/8", "2001:db8::/32", "10.0.0.0/8", "192.0.2.7", "2001:db8:1::/48", "192.0.2.0/25"})
    in.push_back(*detail::ParseNet(s));
  std::vector<std::string> out;
  for (const auto& n : detail::Normalize(in)) out.push_back(n.text());
  // The result is sorted with IPv4 first, although an IPv6 network stood ahead of the 192.0.2
  // entries in the input.
  EXPECT_EQ(out, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/25", "2001:db8::/32"}));
  // Bits beyond the prefix are cleared, so .77 with a /24 becomes .0, and two spellings of one
  // network compare equal.
  EXPECT_EQ(detail::ParseNet("192.0.2.77/24")->text(), "192.0.2.0/24");
  // The limits are 32 bits for IPv4 and 128 for IPv6. A slash with no number after it is an error
  // and does not fall back to a single host.
  for (auto bad : {"", "1.2.3.4/33", "::/129", "1.2.3/8", "x", "1.2.3.4/"}) EXPECT_FALSE(detail::ParseNet(bad)) << bad;
}

}  // namespace
}  // namespace zol::gateway
