// Apply and Remove against the real firewall, inside a network namespace
// this test program makes for itself before each test (the program enters
// one at start, so nothing ever reaches the machine's own): a LAN bridge, a
// WAN link with the default routes, and the tables a router's firewall
// already has.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "gateway/gateway.h"
#include "gateway/internal.h"

namespace zol::gateway {
namespace {

std::string skipReason;

std::string run(const std::string& cmd) {
  auto r = detail::RunTool({"/bin/sh", "-c", cmd + " 2>&1"}, "");
  return r ? r->Stdout : "(failed)";
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// What must be as before after a removal: rulesets without counters, rules,
// routes of every table, the bridge sysctls.
std::string snapshot() {
  std::string s = run("nft list ruleset | sed 's/counter packets [0-9]* bytes [0-9]*/counter/'");
  s += run("iptables-save | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]/[0:0]/'");
  s += run("ip6tables-save | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]/[0:0]/'");
  s += run("ip rule; ip -6 rule; ip route show table all; ip -6 route show table all");
  s += run("cat /proc/sys/net/bridge/bridge-nf-call-iptables /proc/sys/net/bridge/bridge-nf-call-ip6tables");
  return s;
}

class Netns : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    // A fresh namespace for every test, also when they share a process.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
    if (sh("ip -V") != 0) GTEST_SKIP() << "no ip command here";
    // A user-mode emulator (qemu) passes on link, address and route
    // requests but answers rule requests with "not supported".
    if (auto probe = detail::ClearPolicyRouting(AF_INET, kDefaultTable);
        !probe && probe.error().message().find("not supported") != std::string::npos)
      GTEST_SKIP() << "this machine's netlink takes no rule requests (" << probe.error().message() << ")";
    Backend b = GetParam();
    if (b == Backend::Nft && sh("nft list tables") != 0) GTEST_SKIP() << "nft does not work here";
    if (b == Backend::Iptables && sh("iptables-save && ip6tables-save") != 0) GTEST_SKIP() << "no iptables here";
    // The router: br-lan to the LAN, wan0 with the default routes, and a
    // firmware's own rule in each table ours go to.
    ASSERT_EQ(sh("ip link set lo up && ip link add br-lan type bridge && ip link set br-lan up && "
                 "ip addr add 192.168.50.1/24 dev br-lan && ip addr add 2001:db8:50::1/64 dev br-lan nodad && "
                 "ip link add wan0 type veth peer name wan1 && ip link set wan0 up && ip link set wan1 up && ip addr add 203.0.113.1/24 dev wan0 && "
                 "ip addr add 2001:db8:113::1/64 dev wan0 nodad && ip route add default via 203.0.113.254 && "
                 "ip -6 route add default via 2001:db8:113::ff"),
              0);
    for (std::string t : {"iptables", "ip6tables"}) {
      ASSERT_EQ(sh(t + " -t mangle -A PREROUTING -i wan0 -j RETURN && " + t + " -t nat -A PREROUTING -i wan0 -j RETURN && " +
                   t + " -A INPUT -i wan0 -j RETURN && " + t + " -A FORWARD -i wan0 -j RETURN"),
                0);
    }
    // A container engine's setting: TPROXY through br-lan needs it off.
    // (Where the kernel has no bridge netfilter there is nothing to hold off.)
    bridgeNf_ = detail::WriteSysctl("/proc/sys/net/bridge/bridge-nf-call-iptables", 1) &&
                detail::WriteSysctl("/proc/sys/net/bridge/bridge-nf-call-ip6tables", 1);
    before_ = snapshot();
    auto m = ReadMachine();
    ASSERT_TRUE(m) << m.error().message();
    m_ = *m;
    s_.Firewall = b;
    s_.RedirPort = 7892;
    s_.TProxyPort = 7893;
    s_.DnsPort = 1053;
    s_.Bypass = {"203.0.113.0/24", "2001:db8:113::/48"};
  }

  RuleSet plan() {
    auto rs = Plan(s_, m_);
    EXPECT_TRUE(rs) << rs.error().message();
    return rs ? *rs : RuleSet{};
  }

  std::string before_;
  bool bridgeNf_ = false;
  Machine m_;
  Settings s_;
};

TEST_P(Netns, ApplyTwiceOneCopyRemoveGivesTheSnapshotBack) {
  RuleSet rs = plan();
  EXPECT_EQ(rs.LanInterfaces, std::vector<std::string>{"br-lan"});
  EXPECT_EQ(rs.IPv6, IPv6Mode::Catch);
  auto a = Apply(rs, m_);
  ASSERT_TRUE(a) << a.error().message();
  std::string once = snapshot();
  EXPECT_NE(once, before_);
  auto st = Read(m_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Firewall, GetParam());
  EXPECT_TRUE(st->InPlace);
  EXPECT_TRUE(st->Complete) << ::testing::PrintToString(st->Missing);
  EXPECT_EQ(st->LanInterfaces, std::vector<std::string>{"br-lan"});
  EXPECT_TRUE(st->TProxy);
  EXPECT_EQ(st->IPv6, IPv6Mode::Catch);
  if (bridgeNf_) {
    EXPECT_TRUE(st->BridgeNfOff);
    EXPECT_EQ(detail::ReadSysctl("/proc/sys/net/bridge/bridge-nf-call-iptables"), 0);
    EXPECT_EQ(detail::ReadSysctl("/proc/sys/net/bridge/bridge-nf-call-ip6tables"), 0);
    // Turned on again by someone else: the read-back says so.
    ASSERT_TRUE(detail::WriteSysctl("/proc/sys/net/bridge/bridge-nf-call-ip6tables", 1));
    st = Read(m_);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->Complete);
    EXPECT_EQ(st->Missing, std::vector<std::string>{"net.bridge.bridge-nf-call-ip6tables off"});
  }

  // The second apply sees the sysctl already off: the old value must
  // still be the one given back.
  auto m2 = ReadMachine();
  ASSERT_TRUE(m2);
  auto rs2 = Plan(s_, *m2);
  ASSERT_TRUE(rs2);
  ASSERT_TRUE(Apply(*rs2, *m2));
  EXPECT_EQ(snapshot(), once);

  std::vector<std::string> warnings;
  auto r = Remove(*m2, &warnings);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
  EXPECT_EQ(snapshot(), before_);
  st = Read(*m2);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->InPlace);
  // Removing again: nothing there, nothing done.
  ASSERT_TRUE(Remove(*m2));
  EXPECT_EQ(snapshot(), before_);
}

TEST_P(Netns, LostPiecesShowAndTheNextApplyRestoresThem) {
  ASSERT_TRUE(Apply(plan(), m_));
  std::string full = snapshot();
  // A firewall restart that rebuilt only some tables, and a lost ip rule.
  if (GetParam() == Backend::Nft) {
    sh("ip rule del table " + std::to_string(kDefaultTable));
  } else {
    sh("iptables -t nat -F PREROUTING && iptables -t nat -A PREROUTING -i wan0 -j RETURN");
    sh("ip6tables -F FORWARD && ip6tables -A FORWARD -i wan0 -j RETURN");
  }
  auto st = Read(m_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->InPlace);
  EXPECT_FALSE(st->Complete);
  std::string missing = ::testing::PrintToString(st->Missing);
  if (GetParam() == Backend::Nft) {
    EXPECT_NE(missing.find("ip rule (IPv4)"), std::string::npos) << missing;
  } else {
    EXPECT_NE(missing.find("jump to ZOL_DNS (IPv4)"), std::string::npos) << missing;
    EXPECT_NE(missing.find("jump to ZOL_FWD (IPv6)"), std::string::npos) << missing;
  }
  auto m2 = ReadMachine();
  ASSERT_TRUE(m2);
  auto rs = Plan(s_, *m2);
  ASSERT_TRUE(rs);
  ASSERT_TRUE(Apply(*rs, *m2));
  EXPECT_EQ(snapshot(), full);
  ASSERT_TRUE(Remove(*m2));
  EXPECT_EQ(snapshot(), before_);
}

TEST_P(Netns, SwitchingBackendsLeavesNothingOfTheOther) {
  ASSERT_TRUE(Apply(plan(), m_));
  s_.Firewall = GetParam() == Backend::Nft ? Backend::Iptables : Backend::Nft;
  if (sh("nft list tables") != 0) GTEST_SKIP() << "nft does not work here";
  auto m2 = ReadMachine();
  ASSERT_TRUE(m2);
  auto rs = Plan(s_, *m2);
  ASSERT_TRUE(rs) << rs.error().message();
  ASSERT_TRUE(Apply(*rs, *m2));
  auto st = Read(*m2);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Firewall, s_.Firewall);
  EXPECT_TRUE(st->Complete) << ::testing::PrintToString(st->Missing);
  std::string rules = snapshot();
  if (s_.Firewall == Backend::Nft) {
    EXPECT_EQ(rules.find("ZOL_"), std::string::npos);
  } else {
    EXPECT_EQ(rules.find("table inet zol"), std::string::npos);
  }
  ASSERT_TRUE(Remove(*m2));
  EXPECT_EQ(snapshot(), before_);
}

TEST_P(Netns, AFailedLoadLeavesEverythingAsItWas) {
  RuleSet rs = plan();
  rs.LanInterfaces = {"no-such-if0"};  // accepted by the firewall...
  rs.Direct4.push_back("300.1.2.3/8");  // ...but this is not
  auto a = Apply(rs, m_);
  EXPECT_FALSE(a);
  EXPECT_EQ(snapshot(), before_);
}

// Every form of the rules the firewall takes, and leaves as it was.
TEST_P(Netns, EveryVariantLoadsAndGoes) {
  struct Case {
    const char* name;
    void (*change)(RuleSet&);
  } cases[] = {
      {"IPv6 refused", [](RuleSet& rs) { rs.IPv6 = IPv6Mode::Reject; }},
      {"no TPROXY", [](RuleSet& rs) { rs.TProxy = false; rs.IPv6 = IPv6Mode::Reject; }},
      {"no DNS hijack", [](RuleSet& rs) { rs.DnsHijack = false; }},
      {"fake IPv6 range, two LAN interfaces", [](RuleSet& rs) {
         rs.FakeIP6 = "fc00::/18";
         rs.LanInterfaces.push_back("wan1");
       }},
  };
  for (const Case& c : cases) {
    RuleSet rs = plan();
    c.change(rs);
    auto a = Apply(rs, m_);
    ASSERT_TRUE(a) << c.name << ": " << a.error().message();
    auto st = Read(m_);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Complete) << c.name << ": " << ::testing::PrintToString(st->Missing);
    EXPECT_EQ(st->TProxy, rs.TProxy) << c.name;
    EXPECT_EQ(st->IPv6, rs.IPv6) << c.name;
    EXPECT_EQ(st->DnsHijack, rs.DnsHijack) << c.name;
    std::vector<std::string> lan = rs.LanInterfaces;
    std::sort(lan.begin(), lan.end());
    EXPECT_EQ(st->LanInterfaces, lan) << c.name;
    ASSERT_TRUE(Remove(m_)) << c.name;
    EXPECT_EQ(snapshot(), before_) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Netns, ::testing::Values(Backend::Nft, Backend::Iptables),
                         [](const auto& info) { return std::string(BackendName(info.param)); });

}  // namespace
}  // namespace zol::gateway

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Never the machine's own firewall: without a namespace of our own, skip.
  if (::geteuid() != 0) {
    zol::gateway::skipReason = "needs root for a network namespace";
  } else if (::unshare(CLONE_NEWNET) != 0) {
    zol::gateway::skipReason = "cannot make a network namespace";
  }
  return RUN_ALL_TESTS();
}
