// The network lab itself: the links, the addresses, the far host's servers,
// and that the machine's own network is left as it was.
#include "netlab.h"

#include <gtest/gtest.h>

namespace zol::netlab {
namespace {

// GTEST_SKIP returns from the function it is written in, so this has to be a macro: inside a
// helper function it would leave only the helper, and the test would run on. The do/while (0)
// makes it one statement that takes a semicolon.
#define SKIP_WITHOUT_LAB()                                              \
  do {                                                                  \
    if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

TEST(NetLab, DirectPathsShowTheirSourceAndTheHostIsUntouched) {
  SKIP_WITHOUT_LAB();
  // Taken before the lab exists and compared again after the inner block has destroyed it, so the
  // last check also covers what teardown leaves behind.
  std::string before = snapshot();
  {
    std::string err;
    auto lab = Lab::create(&err);
    ASSERT_TRUE(lab) << err;
    struct Case {
      Host from;
      const char* dst;
      const char* seenFrom;
    };
    // The client's rows expect the client's own address at the far end, so the router must forward
    // without rewriting the source. The last row aims at the far host's WAN address instead.
    for (const Case& c : {Case{Host::Client, kFar4, kClient4}, Case{Host::Client, kFar6, kClient6},
                          Case{Host::Router, kFar4, kRouterWan4}, Case{Host::Router, kFar6, kRouterWan6},
                          Case{Host::Client, kFarWan4, kClient4}}) {
      SCOPED_TRACE(std::string(c.dst) + " from " + c.seenFrom);
      Probe t = lab->tcp(c.from, c.dst, kEchoPort, "hello tcp");
      ASSERT_TRUE(t.ok) << t.error << " " << t.reply;
      EXPECT_EQ(t.peer, c.seenFrom);
      EXPECT_EQ(t.local, c.dst);
      EXPECT_EQ(t.data, "hello tcp");
      Probe u = lab->udp(c.from, c.dst, kEchoPort, "hello udp");
      ASSERT_TRUE(u.ok) << u.error << " " << u.reply;
      EXPECT_EQ(u.peer, c.seenFrom);
      EXPECT_EQ(u.data, "hello udp");
      for (bool overTCP : {false, true}) {
        DnsReply d = lab->dns(c.from, c.dst, "Far.Example", "A", overTCP);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.rcode, 0);
        EXPECT_EQ(d.addresses, std::vector<std::string>{kFar4});
      }
      DnsReply d6 = lab->dns(c.from, c.dst, "far.example", "AAAA");
      ASSERT_TRUE(d6.ok) << d6.error;
      EXPECT_EQ(d6.addresses, std::vector<std::string>{kFar6});
    }
    auto events = lab->farEvents();
    // Five cases with five exchanges each: TCP echo, UDP echo, A over UDP, A over TCP, AAAA.
    // Events keep that order, so index 2 is the first case's A query over UDP and index 3 the same
    // query over TCP.
    ASSERT_EQ(events.size(), 5u * 5u);
    EXPECT_EQ(events[0].service, "tcp");
    EXPECT_EQ(events[0].peer, kClient4);
    EXPECT_EQ(events[2].service, "dns");
    EXPECT_EQ(events[2].transport, "udp");
    EXPECT_EQ(events[2].name, "far.example.");
    EXPECT_EQ(events[2].type, "A");
    EXPECT_EQ(events[3].transport, "tcp");
    lab->clearFarEvents();
    EXPECT_TRUE(lab->farEvents().empty());

    // Nothing listens on another port; the LAN client has no route past the far host's networks.
    Probe closed = lab->tcp(Host::Client, kFar4, kEchoPort + 1000);
    // Refused, not timed out: the address was reachable and only the port had no listener.
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.error, "ECONNREFUSED");
    Probe nowhere = lab->tcp(Host::Far, "10.9.9.9", kEchoPort, "x", 500);
    EXPECT_FALSE(nowhere.ok);
    EXPECT_EQ(nowhere.error, "ENETUNREACH");

    // The router's own view: the bridge, the WAN default route, forwarding on.
    std::string routes = snapshot();
    // Shows that snapshot() notices the lab at all; without this, the equality at the end could
    // pass on a snapshot that sees nothing.
    EXPECT_NE(routes, before);
    EXPECT_NE(routes.find("default via 203.0.113.2 dev wan0"), std::string::npos) << routes;
    EXPECT_NE(routes.find("default via 2001:db8:113::2 dev wan0"), std::string::npos) << routes;
    EXPECT_EQ(readSysctl("net.ipv4.ip_forward"), "1");
    // The bridge-nf keys exist only while the kernel's bridge netfilter is present. The value 0
    // keeps bridged frames out of the iptables chains.
    if (bridgeNetfilterMissing().empty()) {
      EXPECT_EQ(readSysctl("net.bridge.bridge-nf-call-iptables"), "0");
    }
    Ran link = lab->run(Host::Router, {"ip", "-o", "link", "show", "master", kLanIf});
    EXPECT_NE(link.out.find("lan0"), std::string::npos) << link.out << link.err;

    // Counting rules of either backend: traffic changes no snapshot.
    Ran ipt = lab->run(Host::Router, {"iptables", "-A", "FORWARD", "-p", "tcp", "-j", "ACCEPT"});
    Ran nft = lab->run(Host::Router, {"nft", "-f", "-"},
                       "table inet labcount {\n  chain counted {\n    type filter hook forward priority 0;\n"
                       "    counter\n  }\n}\n");
    ASSERT_EQ(ipt.code, 0) << ipt.err;
    ASSERT_EQ(nft.code, 0) << nft.err;
    // Both rules count packets, and the TCP probe below raises those counts. The two snapshots
    // around it must still be equal, so counter values must not be part of the text.
    std::string counted = snapshot();
    EXPECT_NE(counted.find("-A FORWARD -p tcp -j ACCEPT"), std::string::npos) << counted;
    EXPECT_NE(counted.find("table inet labcount"), std::string::npos) << counted;
    ASSERT_TRUE(lab->tcp(Host::Client, kFar4).ok);
    EXPECT_EQ(snapshot(), counted);
  }
  EXPECT_EQ(snapshot(), before) << "the machine's own network changed";
}

}  // namespace
}  // namespace zol::netlab
