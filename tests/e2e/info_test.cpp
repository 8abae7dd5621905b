// status, mode, refresh, node, group, conns and tags as a user sees them:
// with nothing stored, with a cached profile and no core, and with the
// stand-in core started through `up`, checking what the core was asked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "terminal.h"
#include "store/store.h"

namespace zol::e2e {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// A loopback listener that never accepts: the kernel completes handshakes.
struct Listener {
  int fd = -1;
  int port = 0;
  // Port 0 in the zeroed address lets the kernel pick a free port; getsockname() reads it back
  // after bind(), in network byte order, hence ntohs(). Parallel test runs therefore do not
  // collide on a fixed number.
  explicit Listener(bool v6) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    ::listen(fd, 512);
  }
  ~Listener() { ::close(fd); }
};

// Gives each test an account whose subscription serves profile(). The listeners and the refused
// port are members with initializers, so their numbers are known before SetUp builds the profile
// text from them.
class InfoE2E : public Fixture {
 protected:
  // Both stay open for the whole test, so the nodes that name their ports remain reachable over
  // TCP.
  Listener ok4{false}, ok6{true};
  int refused = standin::refusedPort();
  // Kept apart from the token because a test overrides the service's answer for this same path.
  std::string subPath = "/sub/s-info-0001";

  void SetUp() override {
    // The service has to run first, since the account's subscription address is built from
    // svc.base(); a failed start ends SetUp here.
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    svc.addAccount({.email = "u@example.com",
                    .password = "pw",
                    .subscribeURL = svc.base() + subPath + "?token=subtoken-0123456789",
                    .profile = profile()});
  }

  // The tests count on the details: HK 02 is the node that refuses, JP/03 has a slash, an emoji,
  // an IPv6 server and a quoted port, and US 04 writes its type with a capital. The group Proxy
  // names three entries only; the client fills it up with the three nodes it lacks, which is where
  // the six entries in the tests come from.
  std::string profile() const {
    std::string p4 = std::to_string(ok4.port), p6 = std::to_string(ok6.port), pr = std::to_string(refused);
    return "proxies:\n"
           "  - {name: HK 01, type: ss, server: 127.0.0.1, port: " + p4 + ", cipher: aes-128-gcm, password: pw-secret-1}\n"
           "  - {name: HK 02, type: ss, server: 127.0.0.1, port: " + pr + ", cipher: aes-128-gcm, password: pw-secret-1}\n"
           "  - {name: \"JP/03 🇯🇵\", type: trojan, server: \"::1\", port: \"" + p6 + "\", password: pw-secret-1}\n"
           "  - {name: US 04, type: Hysteria2, server: 127.0.0.1, port: " + p4 + ", password: pw-secret-1}\n"
           "proxy-groups:\n"
           "  - {name: Proxy, type: select, proxies: [Auto, HK 01, DIRECT]}\n"
           "  - {name: Auto, type: url-test, proxies: [HK 01, HK 02], url: 'http://example.com/204', interval: 300}\n"
           "  - {name: Streaming, type: select, proxies: [HK 02, HK 01]}\n"
           "  - {name: Backup, type: fallback, proxies: [HK 01, HK 02], url: 'http://example.com/204', interval: 300}\n"
           "rules:\n"
           "  - MATCH,Proxy\n";
  }

  store::Store store() const { return *store::Open(data()); }
  // Loads from the data directory at each call, so a test sees what the last client run stored.
  store::State state() const { return store().LoadState(); }

  // Signed in with the profile cached, no core.
  void seed() {
    login();
    Outcome r = zol({"refresh"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The count covers the four proxies, not the groups or DIRECT.
    ASSERT_EQ(r.out, "Subscription refreshed: 4 nodes\n");
  }
  // What the stand-in core was asked, as "METHOD /decoded/path" plus the body.
  std::vector<std::string> coreCalls(bool withBody = true) const {
    std::vector<std::string> out;
    for (const auto& r : coreRequests()) {
      std::string s = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
      std::string body = r["body"].get<std::string>();
      // A body of 200 bytes or more is left out, so such a call appears as its method and path
      // alone.
      if (withBody && !body.empty() && body.size() < 200) s += " " + body;
      out.push_back(s);
    }
    return out;
  }
  // Compares the whole text, body included: "GET /proxies" does not match a recorded "GET
  // /proxies/Backup", and a PUT with a short body is found only together with that body.
  bool called(const std::string& call) const {
    auto c = coreCalls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }
};

// ---------------------------------------------------------------- no core

TEST_F(InfoE2E, FreshInstallation) {
  Outcome s = zol({"status"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out,
            "Running:   no\n"
            "Logged in: no\n"
            "Mode:      rule\n"
            "Node:      auto\n"
            "Traffic:   up 0 B / down 0 B\n"
            "Proxy:     127.0.0.1:" + kMixedPort + " (HTTP + SOCKS5, local only)\n"
            "DNS:       auto hijack=yes\n"
            "Data dir:  " + data() + "\n");
  EXPECT_EQ(s.err, "");

  Outcome j = zol({"status", "--json"});
  ASSERT_EQ(j.code, 0);
  // ordered_json keeps the keys as they stand in the text; plain json would sort them, and the
  // check of their order below would mean nothing.
  ojson v = ojson::parse(j.out);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "loggedIn", "mode", "node", "traffic", "dataDir", "dns", "proxy",
                                            "desktopProxyStranded"}));
  EXPECT_EQ(v["traffic"].dump(), R"({"up":0,"down":0})");
  EXPECT_EQ(v["dns"].dump(), R"({"mode":"auto","servers":[],"hijack":true})");
  EXPECT_EQ(v["proxy"].dump(), R"({"host":"127.0.0.1","port":)" + kMixedPort + R"(,"lan":false})");
  EXPECT_EQ(v["dataDir"], data());
  EXPECT_EQ(j.out.substr(0, 4), "{\n  ");
  EXPECT_EQ(j.out.back(), '\n');

  // The rows run in order in one data directory. Arguments are checked before the sign-in: group
  // set with a blank group is a usage error with code 1, while complete arguments reach the
  // sign-in check and give code 2. conns looks for a core instead, hence code 1. The last row is
  // the only one that stores something, and shows that a mode is trimmed and lowercased.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"mode"}, 0, "rule\n", ""},
      {{"tags"}, 0, "Operator tags: off\n", ""},
      {{"tags", "ON"}, 1, "", "error: usage: zol-cli tags [on|off]\n"},
      {{"tags", "maybe"}, 1, "", "error: usage: zol-cli tags [on|off]\n"},
      {{"node"}, 2, "", "error: not logged in (run `zol-cli login` first)\n"},
      {{"node", "test"}, 2, "", "error: not logged in (run `zol-cli login` first)\n"},
      {{"group"}, 2, "", "error: not logged in (run `zol-cli login` first)\n"},
      {{"group", "set", "--group", "Proxy", "--node", "x"}, 2, "", "error: not logged in (run `zol-cli login` first)\n"},
      {{"group", "frobnicate"}, 1, "", "error: unknown group subcommand \"frobnicate\" (list|set)\n"},
      {{"group", "set"}, 1, "", "error: usage: group set --group G --node N\n"},
      {{"group", "set", "--group", " ", "--node", "x"}, 1, "", "error: usage: group set --group G --node N\n"},
      {{"conns"}, 1, "", "error: not running\n"},
      {{"conns", "--close", "all"}, 1, "", "error: not running\n"},
      {{"refresh"}, 2, "", "error: not logged in (run `zol-cli login` first)\n"},
      {{"mode", "turbo"}, 1, "", "error: invalid mode \"turbo\" (rule|global|direct)\n"},
      {{"mode", " Global "}, 0, "Mode: global (takes effect on next up)\n", ""},
  };
  for (const auto& c : cases) {
    Outcome r = zol(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_EQ(state().Mode, "global");
  EXPECT_EQ(zol({"mode"}).out, "global\n");
  // Nothing was stored but the mode.
  store::State want = store().LoadState();
  // Mode and DNSMode are set alike on both sides, so only the remaining fields of the state can
  // make the two differ.
  want.Mode = "rule";
  want.DNSMode = "auto";
  store::State fresh;
  fresh.Mode = "rule";
  fresh.DNSMode = "auto";
  EXPECT_EQ(want, fresh);
  EXPECT_FALSE(std::filesystem::exists(dataFile("profile.enc")));
}

TEST_F(InfoE2E, PendingLoginShowsInStatus) {
  svc.addAccount({.email = "new@example.com", .password = "pw", .newDeviceEmail = true});
  Outcome l = zol({"login", "--email", "new@example.com", "--password-stdin"}, "pw\n");
  // Code 3 stands for a sign-in that waits for another step, apart from 1 for an error and 2 for
  // not being signed in.
  ASSERT_EQ(l.code, 3) << l.err;
  ojson v = ojson::parse(zol({"status", "--json"}).out);
  ASSERT_TRUE(v.contains("loginPending")) << v.dump();
  EXPECT_EQ(v["loginPending"]["ok"], false);
  EXPECT_EQ(v["loginPending"]["need"], "email");
  EXPECT_EQ(v["loggedIn"], false);

  // A completed sign-in removes the pending one, even though it is for another account.
  login();
  ojson w = ojson::parse(zol({"status", "--json"}).out);
  EXPECT_EQ(w["loggedIn"], true);
  EXPECT_FALSE(w.contains("loginPending"));
}

TEST_F(InfoE2E, CachedProfileWithoutCore) {
  seed();
  // The entries of Proxy come first in the group's own order (Auto, HK 01, DIRECT), then the nodes
  // it does not name in the order of the profile. With no node stored, the star stands at Auto.
  // These numbers are what the steps below pass to the command.
  const std::string list =
      "* 1  Auto\n"
      "  2  HK 01\n"
      "  3  DIRECT\n"
      "  4  HK 02\n"
      "  5  JP/03 🇯🇵\n"
      "  6  US 04\n";
  Outcome l = zol({"node"});
  ASSERT_EQ(l.code, 0) << l.err;
  EXPECT_EQ(l.out, list);
  EXPECT_EQ(zol({"node", "ls"}).out, list);
  Outcome j = zol({"node", "list", "--json"});
  EXPECT_EQ(j.out,
            "{\n  \"current\": \"Auto\",\n  \"group\": \"Proxy\",\n  \"nodes\": [\n    \"Auto\",\n    \"HK 01\",\n"
            "    \"DIRECT\",\n    \"HK 02\",\n    \"JP/03 🇯🇵\",\n    \"US 04\"\n  ]\n}\n");

  // Each step starts from the state the one before left. A node is given by number, by # and
  // number, or by name in any case, with separate words joined by a space; "HK" alone fails
  // because part of a name is not enough. A failed step must leave the stored node as it was,
  // which is why JP/03 stays through four errors. Choosing auto stores an empty name. Setting
  // Proxy works without a core because the choice can be stored for the next start, while
  // Streaming has no such place.
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out, err, node;  // node: the stored node afterwards
  } steps[] = {
      {{"node", "3"}, 0, "Node: DIRECT\n", "", "DIRECT"},
      {{"node", "#4"}, 0, "Node: HK 02\n", "", "HK 02"},
      {{"node", "hk", "02"}, 0, "Node: HK 02\n", "", "HK 02"},
      {{"node", "HK", "01"}, 0, "Node: HK 01\n", "", "HK 01"},
      {{"node", "JP/03", "🇯🇵"}, 0, "Node: JP/03 🇯🇵\n", "", "JP/03 🇯🇵"},
      {{"node", "0"}, 1, "",
       "error: unknown node \"0\" (see: zol-cli node list; the number in front of a node also works, e.g. zol-cli node "
       "3)\n",
       "JP/03 🇯🇵"},
      {{"node", "7"}, 1, "", "", "JP/03 🇯🇵"},
      {{"node", "2", "3"}, 1, "", "", "JP/03 🇯🇵"},
      {{"node", "HK"}, 1, "", "", "JP/03 🇯🇵"},
      {{"node", "auto"}, 0, "Node: auto (Auto)\n", "", ""},
      {{"group", "set", "--group", "Proxy", "--node", "hk 02"}, 0, "Proxy: HK 02 (takes effect on next zol-cli up)\n", "",
       "HK 02"},
      {{"group", "set", "--group", "Streaming", "--node", "HK 01"}, 1, "",
       "error: core is not running (group selection needs a running core)\n", "HK 02"},
      {{"group", "set", "--group", "Proxy", "--node", "Nowhere"}, 1, "",
       "error: \"Nowhere\" is not in group \"Proxy\"\n", "HK 02"},
  };
  for (const auto& s : steps) {
    Outcome r = zol(s.args);
    std::string what = s.args[1];
    EXPECT_EQ(r.code, s.code) << what << ": " << r.err;
    EXPECT_EQ(r.out, s.out) << what;
    // An empty err means that the text is not compared; a failing step still has to begin with
    // "error: ".
    if (!s.err.empty()) {
      EXPECT_EQ(r.err, s.err) << what;
    }
    if (s.code != 0) {
      EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << what;
    }
    EXPECT_EQ(state().Node, s.node) << what;
  }
  EXPECT_EQ(lines(zol({"node"}).out).at(3), "* 4  HK 02");

  Outcome g = zol({"group"});
  // Without a core there is no current choice: the text shows a dash, the JSON below an empty
  // string.
  EXPECT_EQ(g.out,
            "Proxy [select] now=- (6 entries)\n"
            "Auto [url-test] now=- (2 entries)\n"
            "Streaming [select] now=- (2 entries)\n"
            "Backup [fallback] now=- (2 entries)\n");
  ojson gj = ojson::parse(zol({"group", "ls", "--json"}).out);
  EXPECT_EQ(gj["groups"][1].dump(), R"({"name":"Auto","type":"url-test","now":"","all":["HK 01","HK 02"]})");

}

TEST_F(InfoE2E, TCPTestWithoutCore) {
  seed();
  Outcome t = zol({"node", "test"});
  ASSERT_EQ(t.code, 0) << t.err;
  auto ls = lines(t.out);
  // Two nodes that answer and the summary; a node that fails gets no line of its own.
  ASSERT_EQ(ls.size(), 3u) << t.out;
  // HK 01 and the IPv6 node answer; HK 02 refuses; US 04 speaks UDP only;
  // Auto and DIRECT have no server of their own.
  EXPECT_EQ(ls[2], "Proxy: 2/3 reachable (tcp test)");
  // Which of the two is faster is a matter of chance, so the names are compared as a set.
  std::set<std::string> names;
  for (int i = 0; i < 2; i++) {
    // The delay fills six columns and " ms  " five, so the name starts at 11. The check comes
    // first because substr() throws when the start lies beyond the end.
    ASSERT_GT(ls[i].size(), 11u);
    EXPECT_EQ(ls[i].substr(6, 5), " ms  ") << ls[i];
    names.insert(ls[i].substr(11));
  }
  EXPECT_EQ(names, (std::set<std::string>{"HK 01", "JP/03 🇯🇵"}));
  // No progress line off a terminal.
  EXPECT_EQ(errLines(t), "");

  // On a terminal the test shows how far it got on one line of standard
  // error, redrawn in place and erased before the results.
  Pty p({"node", "test"}, opts);
  EXPECT_TRUE(p.expect("Proxy: 2/3 reachable (tcp test)")) << p.transcript();
  EXPECT_EQ(p.wait(), 0);
  const std::string& tr = p.transcript();
  const std::string erase = "\r\x1b[K";
  // The progress text has to follow the erase sequence directly, which shows that it is redrawn on
  // the same line.
  size_t shown = tr.find(erase + "testing ");
  ASSERT_NE(shown, std::string::npos) << tr;
  EXPECT_NE(tr.find(" / 3", shown), std::string::npos) << tr;
  // The last erase must come before the first result and must not be followed by new progress
  // text; otherwise a remnant of the progress would stay on the screen in front of the results.
  size_t lastErase = tr.rfind(erase);
  EXPECT_LT(lastErase, tr.find(" ms  ")) << tr;
  EXPECT_NE(tr.compare(lastErase + erase.size(), 7, "testing"), 0) << tr;

  ojson j = ojson::parse(zol({"node", "test", "--json", "--group", "Auto"}).out);
  EXPECT_EQ(j["group"], "Auto");
  EXPECT_EQ(j["method"], "tcp");
  EXPECT_EQ(j["tested"], 2);
  EXPECT_EQ(j["delays"].size(), 1u);
  // A loopback connection can take less than a millisecond, yet a node that answered is given at
  // least 1.
  EXPECT_GE(j["delays"]["HK 01"].get<int>(), 1);

  Outcome u = zol({"node", "test", "--group", "Nope"});
  EXPECT_EQ(u.code, 1);
  EXPECT_EQ(u.err, "error: unknown group \"Nope\" (see: zol-cli group list)\n");
}

TEST_F(InfoE2E, BrokenAndBareProfiles) {
  login();
  // Writes the cache directly, so that the client meets profiles without a download having to
  // deliver them.
  store::Store st = store();
  // Taken after the sign-in and compared as raw text below, so that a change of any stored value
  // shows.
  std::string before = readFile(dataFile("state.json"));
  struct Case {
    const char* name;
    std::string profile;
  } broken[] = {
      {"not YAML", "proxies: [unclosed\n"},
      {"empty", ""},
      {"no proxies list", "proxy-groups: []\n"},
  };
  for (const auto& c : broken) {
    ASSERT_TRUE(st.SaveProfile(c.profile));
    // Six commands against each of the three profiles, reading and writing ones alike. Even "node
    // auto", which needs no name looked up, has to fail on a profile that cannot be read.
    for (std::vector<std::string> args : {std::vector<std::string>{"node"}, {"node", "2"}, {"node", "auto"},
                                          {"node", "test"}, {"group"}, {"group", "set", "--group", "GLOBAL", "--node", "a"}}) {
      Outcome r = zol(args);
      EXPECT_EQ(r.code, 1) << c.name << " " << args[0];
      EXPECT_EQ(r.out, "") << c.name;
      // One line only: the parser's trouble must not spill over into a longer message.
      EXPECT_EQ(lines(r.err).size(), 1u) << c.name << ": " << r.err;
      EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << c.name;
    }
    EXPECT_EQ(readFile(dataFile("state.json")), before) << c.name;
  }

  // No groups at all: the core's GLOBAL stands in.
  ASSERT_TRUE(st.SaveProfile("proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: " +
                             std::to_string(ok4.port) + "}\n  - {name: b, type: ss, server: 127.0.0.1, port: " +
                             std::to_string(refused) + "}\n"));
  // With no group to order them, the nodes come as the profile lists them, and the star stands at
  // the first.
  EXPECT_EQ(zol({"node"}).out, "* 1  a\n  2  b\n");
  Outcome g = zol({"group"});
  EXPECT_EQ(g.code, 0);
  EXPECT_EQ(g.out, "");
  EXPECT_EQ(zol({"group", "--json"}).out, "{\n  \"groups\": []\n}\n");
  Outcome t = zol({"node", "test"});
  EXPECT_EQ(t.code, 0) << t.err;
  // Searched for and not compared, because the line of node a with its measured delay comes before
  // it. Node a points at the listener and b at the refused port, hence 1/2.
  EXPECT_NE(t.out.find("GLOBAL: 1/2 reachable (tcp test)\n"), std::string::npos) << t.out;
  Outcome s = zol({"group", "set", "--group", "GLOBAL", "--node", "B"});
  EXPECT_EQ(s.out, "GLOBAL: b (takes effect on next zol-cli up)\n");
  // GLOBAL is the main group here, so its choice is stored as the node, in the profile's spelling
  // although B was typed.
  EXPECT_EQ(state().Node, "b");

  // No cache at all, but signed in.
  std::filesystem::remove(dataFile("profile.enc"));
  Outcome n = zol({"node"});
  // Code 1 and not 2: the account is signed in, only the subscription is missing.
  EXPECT_EQ(n.code, 1);
  EXPECT_EQ(n.err, "error: no subscription cached yet (run `zol-cli refresh` or `zol-cli up`)\n");
}

// ---------------------------------------------------------------- live

TEST_F(InfoE2E, LiveStatusModeAndNode) {
  login();
  startCore();
  clearCoreRequests();
  // The sizes are shown in steps of 1024: 1536 / 1024 gives 1.5 KB, and 3 << 20 is 3145728 bytes,
  // or 3.0 MB. The JSON below keeps the plain byte counts.
  switches({{"uploadTotal", 1536}, {"downloadTotal", 3 << 20}});
  Outcome s = zol({"status"});
  ASSERT_EQ(s.code, 0) << s.err;
  auto sl = lines(s.out);
  // Two lines more than on a fresh installation: Profile at index 7 and Core at index 8.
  ASSERT_EQ(sl.size(), 10u);
  EXPECT_EQ(sl[0], "Running:   yes");
  // The core's footprint, read from /proc.
  EXPECT_TRUE(std::regex_match(sl[8], std::regex("Core:      pid " + std::to_string(corePid()) +
                                                 ", [0-9]+\\.[0-9] MiB resident, (no limit|limit [0-9]+ MiB)")))
      << sl[8];
  EXPECT_EQ(sl[1], "Logged in: yes");
  EXPECT_EQ(sl[2], "Mode:      rule");
  // The core's own selection, with the group's name as the profile spells it; without a core the
  // line says "auto".
  EXPECT_EQ(sl[3], "Node:      Auto");
  EXPECT_EQ(sl[4], "Traffic:   up 1.5 KB / down 3.0 MB");
  EXPECT_EQ(sl[7].rfind("Profile:   updated ", 0), 0u) << sl[7];
  EXPECT_TRUE(sl[7].ends_with(" ago, no schedule")) << sl[7];
  ojson js = ojson::parse(zol({"status", "--json"}).out);
  EXPECT_EQ(js["running"], true);
  EXPECT_EQ(js["node"], "Auto");
  EXPECT_EQ(js["traffic"].dump(), R"({"up":1536,"down":3145728})");

  // Mode: GLOBAL points at DIRECT after a start without a node, so global
  // mode gives it a real outbound.
  clearCoreRequests();
  Outcome m = zol({"mode", "GLOBAL"});
  ASSERT_EQ(m.code, 0) << m.err;
  EXPECT_EQ(m.out, "Mode: global\n");
  EXPECT_TRUE(called(R"(PATCH /configs {"mode":"global"})")) << ::testing::PrintToString(coreCalls());
  EXPECT_TRUE(called(R"(PUT /proxies/GLOBAL {"name":"Auto"})")) << ::testing::PrintToString(coreCalls());
  EXPECT_EQ(state().Mode, "global");
  EXPECT_EQ(zol({"mode"}).out, "global\n");
  EXPECT_EQ(lines(zol({"status"}).out)[2], "Mode:      global");
  // Already a real outbound: left alone.
  clearCoreRequests();
  ASSERT_EQ(zol({"mode", "global"}).code, 0);
  // Compared by prefix, so that a PUT with whatever name in its body would be caught.
  for (const auto& c : coreCalls()) EXPECT_NE(c.rfind("PUT /proxies/GLOBAL", 0), 0u) << c;
  ASSERT_EQ(zol({"mode", "rule"}).code, 0);
  EXPECT_TRUE(called(R"(PATCH /configs {"mode":"rule"})"));

  auto nl = lines(zol({"node"}).out);
  ASSERT_EQ(nl.size(), 6u);
  EXPECT_EQ(nl[0], "* 1  Auto");
  EXPECT_EQ(nl[4], "  5  JP/03 🇯🇵");

  clearCoreRequests();
  Outcome n = zol({"node", "HK", "02"});
  ASSERT_EQ(n.code, 0) << n.err;
  EXPECT_EQ(n.out, "Node: HK 02\n");
  EXPECT_EQ(state().Node, "HK 02");
  EXPECT_TRUE(called(R"(PUT /proxies/Proxy {"name":"HK 02"})")) << ::testing::PrintToString(coreCalls());
  // The mode is rule again at this point, yet GLOBAL follows the node too, so that a later change
  // to global mode uses the same choice.
  EXPECT_TRUE(called(R"(PUT /proxies/GLOBAL {"name":"HK 02"})"));
  EXPECT_EQ(lines(zol({"status"}).out)[3], "Node:      HK 02");

  ASSERT_EQ(zol({"node", "5"}).code, 0);
  // Number 5 of the list above is turned into its name before the core is asked; the slash shows
  // as it is because the recorded path and body are compared decoded.
  EXPECT_TRUE(called(R"(PUT /proxies/Proxy {"name":"JP/03 🇯🇵"})"));
  EXPECT_EQ(state().Node, "JP/03 🇯🇵");

  // The same entry again: nothing to close.
  clearCoreRequests();
  // A chain starts with the node and ends with the group, so this connection belongs to Proxy. It
  // is planted first, to show that choosing the current entry again leaves it open.
  switches({{"connections", {{{"id", "c1"}, {"chains", {"JP/03 🇯🇵", "Proxy"}}, {"start", "t"}}}}});
  Outcome again = zol({"node", "5"});
  EXPECT_EQ(again.out, "Node: JP/03 🇯🇵\n");
  for (const auto& c : coreCalls()) EXPECT_NE(c.rfind("DELETE", 0), 0u) << c;
  // Another entry closes the connections through the group.
  Outcome other = zol({"node", "auto"});
  // The note about closed connections comes before the result line, and counts only what was
  // really closed.
  EXPECT_EQ(other.out,
            "Closed 1 existing connection(s) through Proxy; they reconnect via the new selection\nNode: auto (Auto)\n");
  EXPECT_TRUE(called("DELETE /connections/c1"));
  EXPECT_EQ(state().Node, "");

  Outcome bad = zol({"node", "Nowhere", "Land"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err,
            "error: unknown node \"Nowhere Land\" (see: zol-cli node list; the number in front of a node also works, "
            "e.g. zol-cli node 3)\n");
  // The list has six entries, so 7 is just past its end and must not change the stored choice.
  EXPECT_EQ(zol({"node", "7"}).code, 1);
  EXPECT_EQ(state().Node, "");
}

TEST_F(InfoE2E, LiveGroups) {
  login();
  // Starting with a node makes Proxy point at HK 01, which the listing below shows as its current
  // entry.
  startCore({"--node", "HK 01"});
  clearCoreRequests();
  Outcome g = zol({"group"});
  ASSERT_EQ(g.code, 0) << g.err;
  EXPECT_EQ(g.out,
            "Proxy [select] now=HK 01 (6 entries)\n"
            "Auto [url-test] now=HK 01 (2 entries)\n"
            "Streaming [select] now=HK 02 (2 entries)\n"
            "Backup [fallback] now=HK 01 (2 entries)\n");
  // The groups of the index are asked for one by one, not with every proxy.
  EXPECT_TRUE(called("GET /proxies/Backup")) << ::testing::PrintToString(coreCalls());
  // The match is exact, so the single-group requests do not count as a request for the whole list.
  EXPECT_FALSE(called("GET /proxies")) << ::testing::PrintToString(coreCalls());

  // The order of the groups comes from the name index that the download
  // stored; a group the core does not have, or one the index could not hold,
  // sends the listing back to the cached profile, which makes the index again.
  const std::string index = dataFile("completion_names");
  auto text = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Replaces the first occurrence only. The ASSERT inside leaves just the lambda, so callers wrap
  // it in ASSERT_NO_FATAL_FAILURE to stop the test when the text is not there. The index is read
  // completely before it is opened again, because opening it for writing empties it.
  auto plant = [&](const std::string& from, const std::string& to) {
    std::string t = text(index);
    ASSERT_NE(t.find(from), std::string::npos) << from;
    t.replace(t.find(from), from.size(), to);
    std::ofstream(index, std::ios::binary | std::ios::trunc) << t;
  };
  // The index as the download made it, both to compare a rebuilt one with and to put back after a
  // planted change.
  const std::string stored = text(index);
  ASSERT_NE(stored.find("\ngroup Backup\n"), std::string::npos) << "the download stored no name index";
  ASSERT_NO_FATAL_FAILURE(plant("group Backup\n", "group Ghost\n1\nHK 01\ngroup Backup\n"));
  clearCoreRequests();
  // Ghost is in the planted index but not in the core, so the answer has to come from the cached
  // profile and be the same as before. The index must then equal the stored one byte for byte.
  EXPECT_EQ(zol({"group"}).out, g.out);
  EXPECT_EQ(text(index), stored);
  EXPECT_TRUE(called("GET /proxies")) << ::testing::PrintToString(coreCalls());

  // Completion reads the index while the core runs too: the core is not asked.
  ASSERT_NO_FATAL_FAILURE(plant("\nHK 02\n", "\nHK 22\n"));
  clearCoreRequests();
  // HK 22 exists in the planted index alone, so its presence shows where the names are read from.
  EXPECT_EQ(zol({"__complete", "node", "HK"}).out, "HK 01\nHK 22\n");
  EXPECT_EQ(coreCalls(), std::vector<std::string>{}) << ::testing::PrintToString(coreCalls());
  // Completion leaves the index as it is, so the planted name has to be taken out by hand.
  std::ofstream(index, std::ios::binary | std::ios::trunc) << stored;
  // This time the groups themselves are intact; a count other than 0 is enough to have the index
  // made again.
  ASSERT_NO_FATAL_FAILURE(plant("left-out 0\n", "left-out 1\n"));
  EXPECT_EQ(zol({"group"}).out, g.out);
  EXPECT_EQ(text(index), stored);
  // A second Backup is put in front of Auto. The core knows each name in this index, so the
  // listing does not fall back to the profile: it follows the index literally and shows Backup
  // twice, which proves that the order comes from there.
  ASSERT_NO_FATAL_FAILURE(plant("group Auto\n", "group Backup\n2\nHK 01\nHK 02\ngroup Auto\n"));
  EXPECT_EQ(zol({"group"}).out,
            "Proxy [select] now=HK 01 (6 entries)\n"
            "Backup [fallback] now=HK 01 (2 entries)\n"
            "Auto [url-test] now=HK 01 (2 entries)\n"
            "Streaming [select] now=HK 02 (2 entries)\n"
            "Backup [fallback] now=HK 01 (2 entries)\n");
  std::ofstream(index, std::ios::binary | std::ios::trunc) << stored;

  clearCoreRequests();
  // The connection runs through Streaming, so changing that group has to close it.
  switches({{"connections", {{{"id", "s1"}, {"chains", {"HK 02", "Streaming"}}, {"start", "t"}}}}});
  Outcome s = zol({"group", "set", "--group", "Streaming", "--node", "hk 01"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "Closed 1 existing connection(s) through Streaming; they reconnect via the new selection\n"
                   "Streaming: HK 01\n");
  EXPECT_TRUE(called(R"(PUT /proxies/Streaming {"name":"HK 01"})"));
  // Only the main group Proxy carries its choice over to GLOBAL; Streaming is changed by itself.
  // The next step makes the opposite check with Proxy.
  EXPECT_FALSE(called(R"(PUT /proxies/GLOBAL {"name":"HK 01"})"));
  EXPECT_EQ(state().Node, "HK 01");

  clearCoreRequests();
  Outcome m = zol({"group", "set", "--group", "Proxy", "--node", "Auto"});
  ASSERT_EQ(m.code, 0) << m.err;
  EXPECT_EQ(m.out, "Proxy: Auto\n");
  EXPECT_TRUE(called(R"(PUT /proxies/GLOBAL {"name":"Auto"})"));
  EXPECT_EQ(state().Node, "Auto");

  // The refusals have different causes: a group that picks by itself, a name the core does not
  // know, a node in place of a group, and a node that exists but is no member. Each must leave
  // Auto stored.
  struct Case {
    std::vector<std::string> set;
    std::string err;
  } cases[] = {
      {{"Auto", "HK 02"}, "error: group \"Auto\" is url-test; only select groups can be set\n"},
      {{"Backup", "HK 02"}, "error: group \"Backup\" is fallback; only select groups can be set\n"},
      {{"Nope", "HK 02"}, "error: group \"Nope\": controller HTTP 404\n"},
      {{"HK 01", "HK 02"}, "error: \"HK 01\" is not a proxy group\n"},
      {{"Streaming", "US 04"}, "error: \"US 04\" is not in group \"Streaming\" (see: zol-cli group list)\n"},
  };
  for (const auto& c : cases) {
    Outcome r = zol({"group", "set", "--group", c.set[0], "--node", c.set[1]});
    EXPECT_EQ(r.code, 1) << c.set[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(state().Node, "Auto");
  }

  // Without a cached profile the core's own groups show, by name, without GLOBAL.
  std::filesystem::remove(dataFile("profile.enc"));
  // The earlier choices are still in force in the core: Streaming at HK 01 and Proxy at Auto.
  Outcome bare = zol({"group"});
  ASSERT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(bare.out,
            "Auto [url-test] now=HK 01 (2 entries)\n"
            "Backup [fallback] now=HK 01 (2 entries)\n"
            "Proxy [select] now=Auto (6 entries)\n"
            "Streaming [select] now=HK 01 (2 entries)\n");
  // The node list comes from the core alone.
  EXPECT_EQ(zol({"node"}).out.substr(0, 10), "* 1  Auto\n");
  // The latency test needs the cache even with a core.
  EXPECT_EQ(zol({"node", "test"}).err, "error: no subscription cached yet (run `zol-cli refresh` or `zol-cli up`)\n");
}

TEST_F(InfoE2E, LiveConnections) {
  login();
  startCore();
  json conns = json::array();
  // 320 is more than the 300 connections listed by default, so the cut can be seen.
  for (int i = 0; i < 320; i++) {
    char start[40];
    // Each connection starts one second after the one before: number 319 gets 10:05:19 and is the
    // newest. The listing sorts by this time.
    std::snprintf(start, sizeof start, "2026-03-01T10:%02d:%02d.000Z", i / 60, i % 60);
    conns.push_back({{"id", "id-" + std::to_string(i)},
                     {"upload", i},
                     {"download", 2 * i},
                     {"start", start},
                     {"chains", {"HK 01", "Proxy"}},
                     {"rule", "DomainSuffix"},
                     {"rulePayload", "example.com"},
                     {"metadata",
                      {{"network", "tcp"}, {"sourceIP", "192.168.1.9"}, {"destinationIP", "93.184.216.34"},
                       {"destinationPort", "443"}, {"host", ""}, {"sniffHost", "sniffed.example.com"}, {"process", ""}}}});
  }
  switches({{"connections", conns}, {"uploadTotal", 2048}, {"downloadTotal", 10}});

  Outcome l = zol({"conns"});
  ASSERT_EQ(l.code, 0) << l.err;
  auto ls = lines(l.out);
  // The heading and 300 connections.
  ASSERT_EQ(ls.size(), 301u);
  EXPECT_EQ(ls[0], "Connections: 320   up 2.0 KB / down 10 B");
  // The host is empty, so the sniffed name takes its place. With the port it has 23 characters,
  // and 18 spaces bring the rule to 41 places after the start of the target. The chain is printed
  // from group to node, the reverse of what the core sends.
  EXPECT_EQ(ls[1], "TCP   sniffed.example.com:443" + std::string(18, ' ') + "DomainSuffix,example.com Proxy -> HK 01");
  EXPECT_EQ(zol({"conns", "--limit", "0"}).out.size() > l.out.size(), true);
  // A limit of 0 means no limit: the heading and all 320 connections.
  EXPECT_EQ(lines(zol({"conns", "--limit=0"}).out).size(), 321u);

  ojson j = ojson::parse(zol({"conns", "--json", "--limit", "2"}).out);
  // The count is that of the core and is not cut by the limit; only the list itself stops after
  // two.
  EXPECT_EQ(j["count"], 320);
  EXPECT_EQ(j["upload"], 2048);
  ASSERT_EQ(j["connections"].size(), 2u);
  // Newest first, so the limit keeps the highest numbers.
  EXPECT_EQ(j["connections"][0]["id"], "id-319");
  EXPECT_EQ(j["connections"][1]["id"], "id-318");
  EXPECT_EQ(j["connections"][0]["chains"].dump(), R"(["Proxy","HK 01"])");
  // The process was sent as an empty string, and an empty value is left out of the JSON.
  EXPECT_FALSE(j["connections"][0].contains("process"));

  clearCoreRequests();
  Outcome one = zol({"conns", "--close", "id-7"});
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out + one.err, "");
  // GET /version finds out first whether the core answers at all; then just the one connection is
  // deleted, without asking for the list.
  EXPECT_EQ(coreCalls(), (std::vector<std::string>{"GET /version", "DELETE /connections/id-7"}));
  EXPECT_EQ(ojson::parse(zol({"conns", "--json"}).out)["count"], 319);

  // An id with a slash stays one path segment.
  clearCoreRequests();
  ASSERT_EQ(zol({"conns", "--close", "a/b"}).code, 0);
  // The raw target is checked because the decoded path would show a slash either way. Unescaped,
  // the id would become two segments and name another resource.
  EXPECT_EQ(coreRequests().back()["target"], "/connections/a%2Fb");

  // An empty id is no id: it lists instead of closing everything.
  clearCoreRequests();
  Outcome empty = zol({"conns", "--close=", "--limit", "1"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  // The heading and the one connection that the limit allows, which shows that the other flag
  // still counts.
  EXPECT_EQ(lines(empty.out).size(), 2u);
  for (const auto& c : coreCalls()) EXPECT_NE(c.rfind("DELETE", 0), 0u) << c;

  clearCoreRequests();
  Outcome all = zol({"conns", "--close", "all"});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.out + all.err, "");
  EXPECT_TRUE(called("DELETE /connections"));
  // The totals belong to the core and not to the open connections, so they outlast the closing.
  EXPECT_EQ(zol({"conns"}).out, "Connections: 0   up 2.0 KB / down 10 B\n");
  EXPECT_EQ(zol({"conns", "--json"}).out,
            "{\n  \"count\": 0,\n  \"upload\": 2048,\n  \"download\": 10,\n  \"connections\": []\n}\n");
}

TEST_F(InfoE2E, LiveLatencyTestAndRefresh) {
  login();
  startCore();
  clearCoreRequests();
  Outcome t = zol({"node", "test", "--json"});
  ASSERT_EQ(t.code, 0) << t.err;
  ojson j = ojson::parse(t.out);
  EXPECT_EQ(j["method"], "url");
  EXPECT_EQ(j["group"], "Proxy");
  EXPECT_EQ(j["tested"], 6);  // DIRECT counted, never tested
  std::set<std::string> got;
  for (auto it = j["delays"].begin(); it != j["delays"].end(); ++it) got.insert(it.key());
  // HK 02 fails and DIRECT is not tested. US 04 is present here, unlike in the TCP test, because
  // the core makes the request through the node itself.
  EXPECT_EQ(got, (std::set<std::string>{"Auto", "HK 01", "JP/03 🇯🇵", "US 04"}));
  int delayCalls = 0;
  for (const auto& r : coreRequests()) {
    std::string p = r["path"];
    // The size is checked first because size() - 6 is unsigned and would wrap around for a shorter
    // path.
    if (p.size() > 6 && p.substr(p.size() - 6) == "/delay") {
      delayCalls++;
      EXPECT_NE(p, "/proxies/DIRECT/delay");
      // The target keeps the query as it was sent, so the address of the test page has to be
      // escaped inside it.
      EXPECT_NE(r["target"].get<std::string>().find("?timeout=5000&url=http%3A%2F%2F"), std::string::npos);
    }
  }
  // Six entries without DIRECT; the failing HK 02 is asked for as well.
  EXPECT_EQ(delayCalls, 5);

  Outcome text = zol({"node", "test", "--group", "Streaming"});
  ASSERT_EQ(text.code, 0);
  auto ls = lines(text.out);
  ASSERT_EQ(ls.size(), 2u) << text.out;
  // The delay varies from run to run, so its six columns are skipped and the rest is compared.
  EXPECT_EQ(ls[0].substr(6), " ms  HK 01");
  EXPECT_EQ(ls[1], "Streaming: 1/2 reachable (url test)");

  clearCoreRequests();
  Outcome f = zol({"refresh"});
  ASSERT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out, "Subscription refreshed and reloaded: 4 nodes\n");
  bool reloaded = false;
  // A reload is a PUT on /configs; it is found by method and path, whatever its body holds.
  for (const auto& r : coreRequests()) reloaded |= r["method"] == "PUT" && r["path"] == "/configs";
  EXPECT_TRUE(reloaded);

  // A refresh whose download fails is an error, even with a cache.
  svc.addOverride({.method = "GET", .path = subPath, .status = 500, .body = "down"});
  Outcome bad = zol({"refresh"});
  EXPECT_EQ(bad.code, 1);
  // errLines() takes out the notes of the zone probe, which could otherwise stand before the
  // error.
  EXPECT_EQ(errLines(bad).rfind("error: subscription download failed: ", 0), 0u) << bad.err;

  // Switching tags on in a build that does not ask for them stores the choice only.
  clearCoreRequests();
  Outcome tg = zol({"tags", "on"});
  EXPECT_EQ(tg.out, "Operator tags: on\n");
  EXPECT_TRUE(state().Tags);
  for (const auto& c : coreCalls()) EXPECT_NE(c.rfind("PUT /configs", 0), 0u);
}

TEST_F(InfoE2E, AliveButSilentCore) {
  login();
  startCore({"--mode", "direct"});
  pid_t pid = corePid();
  // Needed before the signal: corePid() gives 0 when there is no pid, and kill() with 0 would stop
  // the test's own process group.
  ASSERT_GT(pid, 0);
  // A stopped process still exists and the kernel still completes connections to its port, but no
  // request gets an answer. The three commands run in that state, and the core is woken before
  // their results are checked so that TearDown finds it responsive.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  Outcome s = zol({"status"});
  Outcome c = zol({"conns"});
  Outcome n = zol({"node"});
  ::kill(pid, SIGCONT);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(lines(s.out)[0], "Running:   yes");
  // The mode is known from the stored state; status counts a core as running because its process
  // is there, while conns needs an answer and reports that nothing runs.
  EXPECT_EQ(lines(s.out)[2], "Mode:      direct");
  EXPECT_EQ(c.err, "error: not running\n");
  EXPECT_EQ(n.code, 0);  // from the cache
  EXPECT_EQ(n.out.substr(0, 10), "* 1  Auto\n");
}

// Listening sockets on a local port, from /proc/net/tcp and tcp6.
int listenersOn(int port) {
  // /proc/net/tcp writes ports as four capital hex digits: 8080 becomes ":1F90". Five characters
  // and the ending NUL fit into eight bytes.
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  int n = 0;
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    for (std::string l; std::getline(in, l);) {
      std::istringstream ls(l);
      std::string sl, local, remote, st;
      ls >> sl >> local >> remote >> st;
      // State 0A is a listening socket. The address before the colon has 8 digits for IPv4 and 32
      // for IPv6, so only the last five characters are compared; the heading of the table fails
      // the state check.
      if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hex) n++;
    }
  }
  return n;
}

// A controller that answers every request with status 200 and no JSON.
TEST_F(InfoE2E, GarbageController) {
  // The fake shares the port with the connections a stand-in core closed
  // before it; a core that still listens there would share it too.
  if (listenersOn(kControllerPortN) > 0) GTEST_SKIP() << "another core listens on the controller port";
  // A stored sign-in and profile are needed, so that each command gets as far as the controller or
  // can fall back to the cache.
  seed();
  std::string script = tmp.file("mihomo");
  // Only /version gets valid JSON, which makes the client take this for a live core; the other
  // paths get a page that does not parse. A port still in use is tried again up to 100 times, 0.1
  // seconds apart.
  writeFile(script,
            "import http.server\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "    def answer(self):\n"
            "        body = b'{\"version\":\"x\"}' if self.path == '/version' else b'<html>oops'\n"
            "        self.send_response(200)\n"
            "        self.send_header('Content-Length', str(len(body)))\n"
            "        self.end_headers()\n"
            "        self.wfile.write(body)\n"
            "    do_GET = do_PUT = do_PATCH = do_DELETE = answer\n"
            "    def log_message(self, *a):\n"
            "        pass\n"
            "class S(http.server.HTTPServer):\n"
            "    allow_reuse_port = True  # the last core's closed connections may linger\n"
            "import time\n"
            "for _ in range(100):\n"
            "    try:\n"
            "        S(('127.0.0.1', " + kControllerPort + "), H).serve_forever()\n"
            "    except OSError:\n"
            "        time.sleep(0.1)\n",
            0700);
  // Run by an interpreter named as the core is: only such an executable
  // can be ours.
  const std::string interpreter = tmp.file("bin/mihomo");
  std::filesystem::create_directories(tmp.file("bin"));
  // A copy is made because a symbolic link would not do: /proc/PID/exe names the file behind the
  // link, not the link.
  std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), interpreter);
  pid_t pid = ::fork();
  // The arguments imitate the command line of a real core, with the data directory after -d. If
  // execl() fails, _exit() ends the child without running the test program's own exit handlers a
  // second time.
  if (pid == 0) {
    ::execl(interpreter.c_str(), "mihomo", script.c_str(), "-d", data().c_str(), "-f", "x", (char*)nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Kills and collects the child on each way out of the test, a failed assertion or a skip
  // included. TearDown does not do it, because coreMayRun stays false here.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  // This file and the secret are what the client reads to find its core, so they stand in for a
  // start by the client.
  writeFile(dataFile("mihomo.pid"), std::to_string(pid) + "\n");
  writeFile(dataFile("controller_secret"), "0123456789abcdef0123456789abcdef\n");
  // Wait until it listens on the controller port.
  bool listening = false;
  // Up to 600 waits of 25 ms, 15 seconds in all, which is longer than the 10 seconds the script
  // may spend on getting the port.
  for (int i = 0; i < 600 && !listening; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(kControllerPortN));
    // Each try uses a new socket, since one whose connection failed cannot be relied on for
    // another.
    listening = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
  }
  ASSERT_TRUE(listening);
  // Exactly one listener has to be there. With a second one sharing the port, the kernel could
  // hand requests to either, and the results would vary.
  if (listenersOn(kControllerPortN) != 1) GTEST_SKIP() << "another core listens on the controller port";

  // Commands that have another source still work: status and mode use the stored state, node the
  // cached profile, and the latency test counts each entry as unreachable. Those that need the
  // core's data fail with one message. Only the beginning of standard output is compared, as
  // status goes on with lines that vary.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string outStart, err;
  } cases[] = {
      {{"status"}, 0, "Running:   yes\nLogged in: yes\nMode:      rule\nNode:      auto\nTraffic:   up 0 B / down 0 B\n", ""},
      {{"mode"}, 0, "rule\n", ""},
      {{"node"}, 0, "* 1  Auto\n", ""},
      {{"node", "test"}, 0, "Proxy: 0/6 reachable (url test)\n", ""},
      {{"group"}, 1, "", "error: controller returned invalid proxies\n"},
      {{"group", "set", "--group", "Proxy", "--node", "HK 01"}, 1, "",
       "error: group \"Proxy\": controller returned invalid proxy\n"},
      {{"conns"}, 1, "", "error: controller returned invalid connections\n"},
  };
  for (const auto& c : cases) {
    Outcome r = zol(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // The refused group set must not have stored HK 01.
  EXPECT_EQ(state().Node, "");
}

// A build that asks the service for operator tags.
TEST_F(InfoE2E, TagsSwitchRedownloadsAndReloads) {
  // Takes effect for each later zol() call of this test, since they all copy opts.
  opts.program = ZOL_CLI_TAGS_BIN;
  std::string p4 = std::to_string(ok4.port);
  // The last word of each name is the operator tag, which the client shows only while tags are on.
  // What this profile lacks is the marker line at the top.
  const std::string untagged =
      "proxies:\n"
      "  - {name: 🇭🇰 香港 01 AlphaNet, type: ss, server: 127.0.0.1, port: " + p4 + "}\n"
      "  - {name: 🇯🇵 東京 02 BetaLink, type: ss, server: 127.0.0.1, port: " + p4 + "}\n"
      "proxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [🇭🇰 香港 01 AlphaNet, 🇯🇵 東京 02 BetaLink]}\n";
  svc.addAccount({.email = "t@example.com", .password = "pw", .subscribeURL = svc.base() + "/sub/tagged?token=tagtoken-0123456789",
                  .profile = untagged});
  Outcome l = zol({"login", "--email", "t@example.com", "--password-stdin"}, "pw\n");
  ASSERT_EQ(l.code, 0) << l.err;
  startCore();
  // Tags are off, so the last word of each name is gone.
  EXPECT_EQ(zol({"node"}).out, "* 1  🇭🇰 香港 01\n  2  🇯🇵 東京 02\n");
  ASSERT_EQ(zol({"node", "2"}).code, 0);
  EXPECT_EQ(state().Node, "🇯🇵 東京 02");

  // The cache lost its marker (an older download): switching on downloads again with tags.
  ASSERT_TRUE(store().SaveProfile(untagged));
  // Cleared after the sign-in and the start, whose own download would otherwise be found below.
  svc.clearRequests();
  clearCoreRequests();
  Outcome on = zol({"tags", "on"});
  ASSERT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, "Operator tags: on (reloaded)\n");
  bool tagged = false;
  // The flag is looked for anywhere in the query, because the subscription's token is there as
  // well.
  for (const auto& r : svc.requests()) tagged |= r.path == "/sub/tagged" && r.query.find("flag=tags") != std::string::npos;
  EXPECT_TRUE(tagged);
  // The marker line at the top of the cache records that the download was made with tags; the
  // profile saved above has none, and so a new download was due.
  EXPECT_EQ(store().LoadProfile()->rfind("# flag=tags\n", 0), 0u);
  // The stored node is renamed together with the list. Under its old name it would no longer match
  // an entry, and the user's choice would be lost.
  EXPECT_EQ(state().Node, "🇯🇵 東京 02 BetaLink");
  EXPECT_TRUE(called(R"(PUT /proxies/Proxy {"name":"🇯🇵 東京 02 BetaLink"})")) << ::testing::PrintToString(coreCalls());
  EXPECT_EQ(zol({"node"}).out, "  1  🇭🇰 香港 01 AlphaNet\n* 2  🇯🇵 東京 02 BetaLink\n");

  // Asked twice: nothing saved, downloaded or reloaded.
  svc.clearRequests();
  clearCoreRequests();
  std::string stateBefore = readFile(dataFile("state.json"));
  EXPECT_EQ(zol({"tags", "on"}).out, "Operator tags: on\n");
  // The marker is now present and the setting is already on, so there is nothing to fetch and
  // nothing to tell the core.
  EXPECT_EQ(svc.requests().size(), 0u);
  EXPECT_EQ(coreCalls().size(), 0u);
  EXPECT_EQ(readFile(dataFile("state.json")), stateBefore);

  // Off: the stored node loses its tag, no download.
  Outcome off = zol({"tags", "off"});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "Operator tags: off (reloaded)\n");
  EXPECT_EQ(state().Node, "🇯🇵 東京 02");
  // No download is needed to switch off: the shorter names can be made from the cached ones.
  EXPECT_EQ(svc.count("/sub/tagged"), 0u);

  // A failed tagged download only warns.
  ASSERT_TRUE(store().SaveProfile(untagged));
  // The cache has lost its marker again, so switching on has to try the download, which now fails.
  svc.addOverride({.method = "GET", .path = "/sub/tagged", .status = 503, .body = "busy"});
  Outcome warn = zol({"tags", "on"});
  EXPECT_EQ(warn.code, 0) << warn.err;
  // The cached profile is used in place of the failed download, so the core is still reloaded and
  // the command succeeds.
  EXPECT_EQ(warn.out, "Operator tags: on (reloaded)\n");
  EXPECT_NE(errLines(warn).find("warning: download subscription with operator tags: "), std::string::npos) << warn.err;
  EXPECT_TRUE(state().Tags);
  svc.clearOverrides();

  // A reload the core refuses fails the command; the setting stays changed.
  switches({{"refuseReload", true}});
  // The download works again at this point; only the reload is refused by the core.
  Outcome refused = zol({"tags", "off"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "error: reload config: controller HTTP 400\n");
  // The choice is kept although the command failed, so it holds at the next start.
  EXPECT_FALSE(state().Tags);

  // Without a core: the choice and the node's new name are stored, nothing else.
  switches({});
  ASSERT_EQ(zol({"down"}).code, 0);
  // The core was stopped just above, so TearDown has no need to run down again.
  coreMayRun = false;
  svc.clearRequests();
  EXPECT_EQ(state().Node, "🇯🇵 東京 02");
  Outcome stopped = zol({"tags", "on"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Operator tags: on\n");
  // The full name is found in the cached profile, so the rename needs neither the service nor a
  // core.
  EXPECT_EQ(state().Node, "🇯🇵 東京 02 BetaLink");
  EXPECT_EQ(svc.requests().size(), 0u);
}

}  // namespace
}  // namespace zol::e2e
