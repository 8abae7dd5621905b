// The router gateway end to end, in the network lab: the client under test
// and the stand-in core run on the router, a LAN client and a far host
// probe through it. Each case runs with both firewall backends.
//
// The router does not masquerade (netlab.h): the far host sees a flow that
// went around the core as coming from the LAN client, and one the core made
// as coming from the router's WAN address.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "fixture.h"
#include "netlab.h"

namespace zol::e2e {
namespace {

using namespace std::chrono_literals;
using netlab::Host;

// Addresses of reserved and private networks, given to the far host.
constexpr const char* kReserved[] = {"10.99.0.1", "100.64.0.1", "172.16.9.9"};

// One node and the far host's DNS server as the core's upstream.
const std::string kProfile = std::string(kOneNodeProfile) + "dns:\n  enable: true\n  nameserver: [198.51.100.10]\n";

class Gateway : public Fixture, public ::testing::WithParamInterface<std::string> {
 protected:
  std::unique_ptr<netlab::Lab> lab;
  std::string before;  // the router's firewall and routing before anything of ours

  void SetUp() override {
    if (std::string why = netlab::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = netlab::tproxyMissing(GetParam()); !why.empty()) GTEST_SKIP() << why;
    // The lab first: the stand-in service's threads must start in the router.
    std::string err;
    lab = netlab::Lab::create(&err);
    ASSERT_TRUE(lab) << err;
    if (GetParam() == "iptables") ASSERT_NO_FATAL_FAILURE(routerFirewall());
    // Reserved destinations behind the far host, where nothing listens: a
    // direct connection is refused by the far host's kernel at once.
    for (const char* a : kReserved) {
      netlab::Ran f = lab->run(Host::Far, {"ip", "addr", "add", std::string(a) + "/32", "dev", "lo"});
      ASSERT_EQ(f.code, 0) << f.err;
      netlab::Ran r = lab->run(Host::Router, {"ip", "route", "add", a, "via", netlab::kFarWan4});
      ASSERT_EQ(r.code, 0) << r.err;
    }
    before = netlab::snapshot();
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kProfile});
    // The update check answered at once: the lab has no internet to wait for.
    svc.setManifest(R"({"linux":{"version":"1.0.18","url":"https://dl.example/z.tgz"}})");
    opts.env["ZOL_UPDATE_URL"] = svc.base() + "/version.json";
    login();
    switches({{"openListeners", true}});
  }

  void TearDown() override {
    if (!lab) return;
    if (HasFailure()) {
      std::string cfg = coreConfig();
      std::cerr << "core log:\n" << readFile(dataFile("mihomo.log")) << "\nruntime configuration:\n"
                << (cfg.empty() ? "" : readFile(cfg)) << "\n";
    }
    Fixture::TearDown();
    zol({"gateway", "remove"});
  }

  std::vector<std::string> upArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--gateway", "--firewall", GetParam()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The router's own firewall (iptables): its tables and built-in chains,
  // which ours are put into; as after a firewall (re)start. Without them
  // (a bare namespace, no router), iptables over nf_tables keeps the
  // built-in chains our rules made it create, empty, after the removal.
  void routerFirewall() {
    const std::string tables =
        "*mangle\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
        ":POSTROUTING ACCEPT [0:0]\nCOMMIT\n*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n"
        ":OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\nCOMMIT\n*filter\n:INPUT ACCEPT [0:0]\n"
        ":FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n";
    for (const char* restore : {"iptables-restore", "ip6tables-restore"}) {
      netlab::Ran r = lab->run(Host::Router, {restore}, tables);
      ASSERT_EQ(r.code, 0) << restore << ": " << r.err;
    }
  }

  nlohmann::json gatewayJSON() {
    Outcome r = zol({"gateway", "status", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }

  // What the far host saw from the LAN client's own address: a flow that
  // went around the core.
  std::vector<netlab::FarEvent> direct(const std::string& service = "") const {
    std::vector<netlab::FarEvent> out;
    for (auto& e : lab->farEvents()) {
      if ((e.peer == netlab::kClient4 || e.peer == netlab::kClient6) && (service.empty() || e.service == service))
        out.push_back(e);
    }
    return out;
  }
};

// TCP, UDP and DNS from the LAN through the core; the router, reserved and
// bypassed destinations direct; IPv6 caught or refused, never direct; the
// rules put in twice and after a flush give the same firewall; `down`
// leaves it exactly as it was before `up`.
TEST_P(Gateway, LanThroughTheCoreAndDownRestoresEverything) {
  // Bridge netfilter as a fresh namespace has it where br_netfilter is
  // loaded (on); it must come back as it was.
  const std::string brnf4 = netlab::readSysctl("net.bridge.bridge-nf-call-iptables");
  const std::string brnf6 = netlab::readSysctl("net.bridge.bridge-nf-call-ip6tables");
  ASSERT_NO_FATAL_FAILURE(startCore(upArgs({"--bypass", "198.51.100.0/24"})));
  std::string applied = netlab::snapshot();
  EXPECT_NE(applied, before);

  // The bypassed far address goes direct; the far host's WAN-side address
  // goes through the core.
  netlab::Probe t = lab->tcp(netlab::kFar4);
  ASSERT_TRUE(t.ok) << t.error << " " << t.reply;
  EXPECT_EQ(t.peer, netlab::kClient4) << "a bypassed network went through the core";
  zol({"down"});
  EXPECT_EQ(netlab::snapshot(), before) << "down left something of the gateway behind";

  ASSERT_NO_FATAL_FAILURE(startCore(upArgs({"--no-bypass"})));
  applied = netlab::snapshot();
  lab->clearFarEvents();
  t = lab->tcp(netlab::kFar4);
  ASSERT_TRUE(t.ok) << t.error << " " << t.reply;
  EXPECT_EQ(t.peer, netlab::kRouterWan4) << "TCP went around the core";
  netlab::Probe u = lab->udp(netlab::kFar4);
  ASSERT_TRUE(u.ok) << u.error << " " << u.reply;
  EXPECT_EQ(u.peer, netlab::kRouterWan4) << "UDP went around the core";
  for (bool overTCP : {false, true}) {
    SCOPED_TRACE(overTCP ? "DNS over TCP" : "DNS over UDP");
    for (const char* server : {netlab::kFar4, netlab::kRouterLan4}) {
      netlab::DnsReply d = lab->dns(Host::Client, server, "far.example", "A", overTCP);
      EXPECT_TRUE(d.ok) << server << ": " << d.error;
      EXPECT_EQ(d.rcode, 0) << server;
    }
  }
  EXPECT_TRUE(direct().empty()) << "the far host saw the LAN client itself: " << direct()[0].service;

  // The router's own addresses stay direct: nothing listens there, so the
  // kernel refuses at once (the core would have taken the connection).
  for (const char* own : {netlab::kRouterLan4, netlab::kRouterWan4}) {
    netlab::Probe r = lab->tcp(Host::Client, own, netlab::kEchoPort, "x", 2000);
    EXPECT_EQ(r.error, "ECONNREFUSED") << own;
  }

  // Reserved and private destinations go direct: the far host refuses. Had
  // the core taken the connection, it would have closed it after its own
  // dial was refused.
  for (const char* a : kReserved) {
    netlab::Probe r = lab->tcp(Host::Client, a, netlab::kEchoPort, "x", 2000);
    EXPECT_EQ(r.error, "ECONNREFUSED") << a << " did not go direct";
  }
  netlab::Probe closed = lab->tcp(Host::Client, netlab::kFar4, netlab::kEchoPort + 1000, "x", 2000);
  EXPECT_FALSE(closed.ok);
  EXPECT_NE(closed.error, "ECONNREFUSED") << "a caught connection to a closed port looks like a direct one";

  // IPv6: caught through the core, or refused at once; never direct.
  nlohmann::json g = gatewayJSON();
  ASSERT_TRUE(g.contains("rules") && g["rules"].is_object()) << g.dump();
  EXPECT_EQ(g["rules"]["inPlace"], true) << g.dump();
  EXPECT_EQ(g["rules"]["complete"], true) << g.dump();
  EXPECT_EQ(g["rules"]["backend"], GetParam());
  std::string v6 = g["rules"]["ipv6"];
  netlab::Probe t6 = lab->tcp(netlab::kFar6);
  netlab::Probe u6 = lab->udp(Host::Client, netlab::kFar6, netlab::kEchoPort, "ping", 1500);
  if (v6 == "caught") {
    EXPECT_TRUE(t6.ok) << t6.error;
    EXPECT_EQ(t6.peer, netlab::kRouterWan6);
  } else {
    EXPECT_EQ(v6, "refused");
    EXPECT_FALSE(t6.ok);
    EXPECT_NE(t6.error, "timeout") << "IPv6 TCP was dropped silently instead of refused";
  }
  EXPECT_TRUE(direct().empty()) << "IPv6 went around the core: " << direct()[0].service << " from "
                                << direct()[0].peer;
  Outcome text = zol({"gateway"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("Rules:     in place (" + GetParam() + ")\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("LAN:       br-lan\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("IPv6:      " + v6 + "\n"), std::string::npos) << text.out;
  Outcome st = zol({"status"});
  EXPECT_NE(st.out.find("Gateway:   on, rules in place (" + GetParam()), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("IPv6 " + v6), std::string::npos) << st.out;

  // Applied again: one copy.
  Outcome again = zol({"gateway", "apply"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(netlab::snapshot(), applied);

  // A firewall restart that loses our rules: apply brings them back.
  std::vector<std::string> flush =
      GetParam() == "nft" ? std::vector<std::string>{"nft", "flush", "ruleset"}
                          : std::vector<std::string>{"sh", "-c",
                                                     "for t in mangle nat filter; do iptables -t $t -F; "
                                                     "iptables -t $t -X; ip6tables -t $t -F; ip6tables -t $t -X; "
                                                     "done"};
  netlab::Ran f = lab->run(Host::Router, flush);
  ASSERT_EQ(f.code, 0) << f.err;
  if (GetParam() == "iptables") ASSERT_NO_FATAL_FAILURE(routerFirewall());
  EXPECT_EQ(gatewayJSON()["rules"]["complete"], false);
  lab->clearFarEvents();
  EXPECT_EQ(lab->tcp(netlab::kFar4).peer, netlab::kClient4) << "the flush did not take the rules out";
  Outcome back = zol({"gateway", "apply"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(gatewayJSON()["rules"]["complete"], true);
  // nft gives the same listing again; iptables on nf_tables lists the
  // chains in the order they were made, which a flush changes.
  if (GetParam() == "nft") EXPECT_EQ(netlab::snapshot(), applied);
  EXPECT_EQ(lab->tcp(netlab::kFar4).peer, netlab::kRouterWan4);

  // `down`: the rules out, then the core; exactly the firewall and routes of before.
  Outcome down = zol({"down"});
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(netlab::snapshot(), before);
  EXPECT_EQ(netlab::readSysctl("net.bridge.bridge-nf-call-iptables"), brnf4);
  EXPECT_EQ(netlab::readSysctl("net.bridge.bridge-nf-call-ip6tables"), brnf6);
  lab->clearFarEvents();
  EXPECT_EQ(lab->tcp(netlab::kFar4).peer, netlab::kClient4);
}

// Under the daemon, a core killed with SIGKILL gives the LAN its direct
// internet back within 10 s, and the daemon's end leaves nothing behind.
TEST_P(Gateway, CoreKilledUnderTheDaemonGivesTheLanItsInternetBack) {
  std::string out = tmp.file("daemon.out");
  std::vector<std::string> args = {"daemon", "--no-proxy"};
  for (auto& a : upArgs()) args.push_back(a);
  coreMayRun = true;
  pid_t daemon = spawnZol(args, out);
  ASSERT_TRUE(waitForText(out, "daemon running (core pid", 30000)) << readFile(out);
  ASSERT_EQ(lab->tcp(netlab::kFar4).peer, netlab::kRouterWan4) << readFile(out);

  pid_t core = corePid();
  ASSERT_GT(core, 0);
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  auto start = std::chrono::steady_clock::now();
  bool back = false;
  while (std::chrono::steady_clock::now() - start < 10s) {
    netlab::Probe p = lab->tcp(Host::Client, netlab::kFar4, netlab::kEchoPort, "ping", 1000);
    if (p.ok && p.peer == netlab::kClient4) {
      back = true;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(back) << "the LAN had no direct internet 10 s after the core died\n" << readFile(out);
  // The daemon ends with the core, its rules taken out first.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 150 && (ended = ::waitpid(daemon, &status, WNOHANG)) == 0; i++)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ended, daemon) << "the daemon did not end with its core\n" << readFile(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(readFile(out).find("core exited unexpectedly"), std::string::npos) << readFile(out);
  EXPECT_EQ(netlab::snapshot(), before);
}

// A core killed under `up` (no daemon to take the rules out): on nftables
// the LAN goes direct at once by itself; status warns and doctor fails while
// the rules are stranded; the next `up` replaces them (one copy) and
// `logout` leaves nothing.
TEST_P(Gateway, CrashThenUpReplacesStaleRules) {
  ASSERT_NO_FATAL_FAILURE(startCore(upArgs()));
  std::string applied = netlab::snapshot();
  ASSERT_EQ(lab->tcp(netlab::kFar4).peer, netlab::kRouterWan4);
  pid_t core = corePid();
  ASSERT_GT(core, 0);
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  for (int i = 0; i < 50 && ::kill(core, 0) == 0; i++) std::this_thread::sleep_for(20ms);
  if (GetParam() == "nft") {
    // A TPROXY statement without a listening socket lets the packet route on.
    auto start = std::chrono::steady_clock::now();
    netlab::Probe t = lab->tcp(Host::Client, netlab::kFar4, netlab::kEchoPort, "ping", 2000);
    netlab::Probe u = lab->udp(Host::Client, netlab::kFar4, netlab::kEchoPort, "ping", 2000);
    EXPECT_EQ(t.peer, netlab::kClient4) << t.error;
    EXPECT_EQ(u.peer, netlab::kClient4) << u.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  EXPECT_EQ(netlab::snapshot(), applied) << "the rules went out without anyone taking them out";

  Outcome st = zol({"status"});
  EXPECT_NE(st.err.find("gateway rules are in place but no core of ours runs"), std::string::npos) << st.err;
  Outcome doc = zol({"doctor"});
  EXPECT_NE(doc.code, 0);
  std::string docLine;
  for (const auto& l : lines(doc.out))
    if (l.find(" gateway ") != std::string::npos) docLine = l;
  EXPECT_EQ(docLine.rfind("fail  gateway", 0), 0u) << doc.out;
  EXPECT_NE(docLine.find("no core of ours runs"), std::string::npos) << docLine;

  ASSERT_NO_FATAL_FAILURE(startCore(upArgs()));
  EXPECT_EQ(netlab::snapshot(), applied) << "a second up doubled or changed the rules";
  EXPECT_EQ(lab->tcp(netlab::kFar4).peer, netlab::kRouterWan4);
  // logout takes the rules out like down.
  Outcome out = zol({"logout"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(netlab::snapshot(), before);
}

// Values the gateway cannot work with are refused before anything starts
// or is stored, and the firewall stays as it was.
TEST_P(Gateway, RefusedWithNothingChanged) {
  std::string stateBefore = readFile(dataFile("state.json"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"up", "--gateway", "--firewall", "pf"}, "unknown firewall \"pf\" (auto, nft or iptables)"},
      {{"up", "--gateway", "--lan-if", "nosuch0", "--firewall", GetParam()}, "no LAN interface \"nosuch0\""},
      {{"up", "--gateway", "--tun"}, "--gateway cannot be combined with --tun / --transparent"},
      {{"up", "--gateway", "--no-gateway"}, "--gateway and --no-gateway are mutually exclusive"},
  };
  for (const auto& c : cases) {
    Outcome r = zol(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The backend asked for is missing: its tool hidden in a mount namespace
  // of this run alone. In a chroot "/" is no mount point and keeps its
  // propagation: the binds are undone before the namespace ends.
  std::string tool = GetParam() == "nft" ? "nft" : "iptables-restore";
  RunOpts o = opts;
  o.program = "/usr/bin/unshare";
  std::string cli = ZOL_CLI_BIN;
  Outcome hidden = zolWith(o, {"--mount", "--propagation", "unchanged", "/bin/sh", "-c",
                               "mount --make-rprivate / 2>/dev/null; m=; for d in /usr/sbin /sbin /usr/bin /bin; do "
                               "[ -e $d/" + tool + " ] && mount --bind /dev/null $d/" + tool +
                                   " 2>/dev/null && m=\"$m $d/" + tool + "\"; done; \"$0\" up --gateway --firewall " +
                                   GetParam() + "; rc=$?; [ -z \"$m\" ] || umount $m; exit $rc",
                               cli});
  EXPECT_EQ(hidden.code, 1) << hidden.out << hidden.err;
  EXPECT_NE(hidden.err.find(tool + " is not installed"), std::string::npos) << hidden.err;
  EXPECT_EQ(readFile(dataFile("state.json")), stateBefore);
  EXPECT_EQ(corePid(), 0);
  EXPECT_EQ(netlab::snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, Gateway, ::testing::Values("nft", "iptables"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zol::e2e
