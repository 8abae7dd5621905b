// The supervision and the controller client against the stand-in core, a
// real process that answers as the core does. Controller ports are free
// ports of their own, so these run beside other tests.
#include "standin.h"

#include <signal.h>

#include <thread>

#include "store/store.h"

namespace zol::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Listener;
using test::Standin;

Context bg() { return Context::Background(); }

TEST(Standin, StartsHealthyAndStopsCleanly) {
  Standin s;
  Listener live("127.0.0.1");
  s.writeConfig(s.yaml(live.port, testing::freePort()));
  ASSERT_TRUE(s.start());
  auto r = s.waitHealthy();
  ASSERT_TRUE(r) << r.error().message() << "\n" << test::readText(s.log);
  EXPECT_TRUE(healthyOn(s.port, s.proc->Pid(), s.secret));
  // A live listener with the right pid is not enough: a wrong or empty secret must fail the check
  // as well.
  EXPECT_FALSE(healthyOn(s.port, s.proc->Pid(), "wrong"));
  EXPECT_FALSE(healthyOn(s.port, s.proc->Pid(), ""));
  EXPECT_FALSE(healthyOn(s.port, ::getpid(), s.secret));  // not the pid that listens
  EXPECT_TRUE(listenerOwnedBy(s.proc->Pid(), s.port));
  EXPECT_TRUE(Owned(s.proc->Pid(), s.data));
  EXPECT_EQ(test::fileMode(s.log), 0600);

  auto t0 = Clock::now();
  EXPECT_TRUE(s.proc->Stop());
  // Well under the three seconds that stopping a core which ignores SIGTERM takes, so this exit
  // came from the polite request.
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE(s.proc->ExitErr()) << s.proc->ExitErr().message();
  EXPECT_FALSE(Alive(s.proc->Pid()));
  EXPECT_TRUE(testing::zombieChildren().empty());
}

TEST(Standin, MisbehavingCores) {
  struct Case {
    const char* name;
    ojson switches;
    std::string config;  // empty: a good one
    std::string wait;    // WaitHealthy's result ("" for healthy)
    std::chrono::milliseconds deadline;
    std::string exitErr;  // after Stop
  };
  Case cases[] = {
      {"exits at once", {{"exitAfterMs", 0}, {"exitCode", 1}}, "", "core exited prematurely", 10s, "exit status 1"},
      {"cannot read its configuration", ojson::object(), "proxies: [", "core exited prematurely", 10s,
       "exit status 1"},
      {"never opens its controller", {{"noController", true}}, "", "controller did not become ready in time", 1s,
       ""},
      {"opens its controller late", {{"controllerDelayMs", 700}}, "", "", 10s, ""},
  };
  for (const auto& tc : cases) {
    Standin s;
    s.switches(tc.switches);
    // No delay is measured in this test, so ports 1 and 2 only fill the places in the
    // configuration.
    s.writeConfig(tc.config.empty() ? s.yaml(1, 2) : tc.config);
    ASSERT_TRUE(s.start());
    auto t0 = Clock::now();
    auto r = s.waitHealthy(tc.deadline);
    EXPECT_EQ(r ? "" : r.error().message(), tc.wait) << tc.name;
    // The delay is 700 ms but the clock starts only after start() returned, when part of it may
    // have passed; hence the lower bound of 600 ms.
    if (tc.switches.contains("controllerDelayMs")) {
      EXPECT_GE(Clock::now() - t0, 600ms) << tc.name;
    }
    // In the first two cases the process has already exited by itself. Stop() still succeeds, and
    // ExitErr() keeps the core's own exit status 1.
    EXPECT_TRUE(s.proc->Stop()) << tc.name;
    EXPECT_EQ(s.proc->ExitErr() ? s.proc->ExitErr().message() : "", tc.exitErr) << tc.name;
  }
  EXPECT_TRUE(testing::zombieChildren().empty());
}

TEST(Standin, IgnoringSigtermIsKilledAfterThreeSeconds) {
  Standin s;
  s.switches({{"ignoreTerm", true}});
  s.writeConfig(s.yaml(1, 2));
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitHealthy());
  auto t0 = Clock::now();
  EXPECT_TRUE(s.proc->Stop());
  auto took = Clock::now() - t0;
  // The lower bound shows that the full grace period was given, the upper one that the kill
  // followed promptly.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(s.proc->ExitErr().message(), "signal: killed");
  EXPECT_TRUE(testing::zombieChildren().empty());
}

TEST(Standin, ForeignListenerOnTheControllerPort) {
  Listener other("127.0.0.1");
  // A Listener that failed to bind has fd -1 and port 0, which would make the rest of the test
  // meaningless.
  ASSERT_GE(other.fd, 0);
  // The port is held by the test process itself, so whoever answers there is not the child whose
  // pid waitHealthy() passes on.
  Standin s(other.port);
  s.writeConfig(s.yaml(1, 2));
  ASSERT_TRUE(s.start());
  auto r = s.waitHealthy(5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errControllerHeld)) << r.error().message();
}

TEST(Standin, ControllerAsTheClientUsesIt) {
  Standin s;
  Listener live("127.0.0.1");
  // Nothing listens on this port, so the delay test for JP/02 has to fail.
  int dead = testing::freePort();
  s.writeConfig(s.yaml(live.port, dead));
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitHealthy());
  auto c = s.client();

  auto ps = c.Proxies(bg());
  ASSERT_TRUE(ps) << ps.error().message();
  for (const char* n : {"DIRECT", "REJECT", "GLOBAL", "HK 01", "JP/02", "Proxy", "Auto"})
    EXPECT_TRUE(ps->count(n)) << n;
  // The order counts: built-in proxies first, then the proxies and then the groups, both in the
  // order of the configuration.
  EXPECT_EQ(ps->at("GLOBAL").All,
            (std::vector<std::string>{"DIRECT", "REJECT", "HK 01", "JP/02", "Proxy", "Auto"}));
  EXPECT_EQ(ps->at("HK 01").Type, "Shadowsocks");
  EXPECT_EQ(ps->at("Proxy").Type, "Selector");
  // Nothing has been selected yet, so the group stands on its first member.
  EXPECT_EQ(ps->at("Proxy").Now, "HK 01");

  ASSERT_TRUE(c.Select(bg(), "Proxy", "JP/02"));
  EXPECT_EQ(c.Proxy(bg(), "Proxy")->Now, "JP/02");
  EXPECT_EQ(c.Proxy(bg(), "JP/02")->Type, "Vmess");
  // An unknown member and a proxy that is no selector are both refused with 400, whereas asking
  // for an unknown name gives 404.
  EXPECT_EQ(c.Select(bg(), "Proxy", "Nope").error().message(), "controller HTTP 400");
  EXPECT_EQ(c.Select(bg(), "HK 01", "x").error().message(), "controller HTTP 400");
  EXPECT_EQ(c.Proxy(bg(), "Nope").error().message(), "controller HTTP 404");
  EXPECT_EQ(ctl::Client::NewAt(s.port, "wrong").Mode(bg()).error().message(), "controller HTTP 401");

  EXPECT_EQ(c.Mode(bg()).value_or("?"), "rule");
  ASSERT_TRUE(c.SetMode(bg(), "global"));
  EXPECT_EQ(c.Mode(bg()).value_or("?"), "global");

  // Delays: a live listener answers, a closed port fails.
  EXPECT_GT(c.ProxyDelay(bg(), "HK 01", "http://t/", 2000).value_or(0), 0);
  EXPECT_EQ(c.ProxyDelay(bg(), "JP/02", "http://t/", 2000).error().message(), "controller HTTP 503");
  auto ds = c.NodesDelay(bg(), {"HK 01", "JP/02", "DIRECT", "REJECT", "Auto"}, "http://t/", 2000);
  // One of the five names comes back. JP/02 fails on its closed port, and the two built-ins and
  // the group Auto are absent too.
  EXPECT_EQ(ds.size(), 1u);
  EXPECT_TRUE(ds.count("HK 01"));

  // Names travel escaped and arrive whole.
  auto reqs = s.requests();
  bool sawEscaped = false;
  for (const auto& r : reqs) {
    // The log holds the target as sent and the path after decoding, so both the escaping and its
    // undoing can be checked: JP%2F02 turns back into JP/02.
    if (r["target"] == "/proxies/JP%2F02") {
      sawEscaped = true;
      EXPECT_EQ(r["status"], 200);
      EXPECT_EQ(r["path"], "/proxies/JP/02");
    }
    // The log also covers the request made with the wrong secret above; that one must be marked
    // unauthorised and answered 401, the others neither.
    EXPECT_EQ(r["auth"], r["status"] != 401);
  }
  EXPECT_TRUE(sawEscaped);
}

TEST(Standin, ReloadsAndRefusals) {
  Standin s;
  Listener live("127.0.0.1");
  s.writeConfig(s.yaml(live.port, 1));
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitHealthy());
  auto c = s.client();
  // DIRECT is not the group's first member, so a reload that reset the selection to HK 01 would
  // show at the check below.
  ASSERT_TRUE(c.Select(bg(), "Proxy", "DIRECT"));

  std::string next = s.t.file("next.yaml");
  std::string good = s.yaml(live.port, 1, "  - DOMAIN,b.com,HK 01\n");
  std::string ghostMember = good;
  // 22 is the length of the member list being replaced, brackets included. Only the first match
  // changes, which is the group Proxy.
  ghostMember.replace(ghostMember.find("[HK 01, JP/02, DIRECT]"), 22, "[HK 01, Ghost]");
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;    // Reload's result
    std::string reason;  // in the refusal the core sent
  };
  Case cases[] = {
      {"a good configuration", good, "", ""},
      {"rule with an unknown target", s.yaml(live.port, 1, "  - DOMAIN,b.com,Nowhere\n"), "controller HTTP 400",
       "proxy [Nowhere] not found"},
      {"group with an unknown member", ghostMember, "controller HTTP 400", "'Ghost' not found"},
      {"not YAML", "proxies: [\n", "controller HTTP 400", "parse config"},
  };
  for (const auto& tc : cases) {
    s.t.put("next.yaml", tc.yaml);
    auto r = c.Reload(bg(), next);
    EXPECT_EQ(r ? "" : r.error().message(), tc.want) << tc.name;
    // The log is oldest first and nothing else is sent in between, so the last entry is the reload
    // just made.
    std::string reply = s.requests().back()["reply"];
    // An empty reason is found at position 0, so for the good configuration this holds whatever
    // the reply says.
    EXPECT_NE(reply.find(tc.reason), std::string::npos) << tc.name << ": " << reply;
  }
  // The selection outlived the accepted reload; a refused one changed nothing.
  EXPECT_EQ(c.Proxy(bg(), "Proxy")->Now, "DIRECT");

  s.switches({{"refuseReload", true}});
  s.t.put("next.yaml", good);
  EXPECT_EQ(c.Reload(bg(), next).error().message(), "controller HTTP 400");
  auto reqs = s.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back()["method"], "PUT");
  EXPECT_EQ(reqs.back()["target"], "/configs?force=true");
  // The request carries the text of the configuration itself, not the path of the file.
  EXPECT_EQ(parseJSON(reqs.back()["body"].get<std::string>())->at("payload"), good);
}

TEST(Standin, InjectedConnections) {
  Standin s;
  s.writeConfig(s.yaml(1, 2));
  // The id "c/d" contains a slash, so closing it works only if the client escapes the id in the
  // request path.
  s.switches({{"uploadTotal", 10},
              {"downloadTotal", 20},
              {"connections",
               {{{"id", "a"}, {"chains", {"HK 01", "Proxy"}}, {"metadata", {{"destinationPort", "443"}}}},
                {{"id", "b"}, {"chains", {"DIRECT"}}},
                {{"id", "c/d"}, {"chains", {"JP/02", "Proxy"}}}}}});
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitHealthy());
  auto c = s.client();
  auto cs = c.Connections(bg());
  ASSERT_TRUE(cs) << cs.error().message();
  EXPECT_EQ(cs->Total.Upload, 10);
  EXPECT_EQ(cs->Total.Download, 20);
  ASSERT_EQ(cs->Conns.size(), 3u);
  EXPECT_EQ(cs->Conns[0].Meta.DstPort, "443");
  // Connections a and c/d have Proxy in their chains, so two are closed and b, which went through
  // DIRECT, stays.
  EXPECT_EQ(c.CloseVia(bg(), {"Proxy"}).value_or(-1), 2);
  cs = c.Connections(bg());
  ASSERT_EQ(cs->Conns.size(), 1u);
  EXPECT_EQ(cs->Conns[0].ID, "b");
  // An empty id closes every connection that is left.
  ASSERT_TRUE(c.CloseConnection(bg(), ""));
  EXPECT_TRUE(c.Connections(bg())->Conns.empty());  // answered with "connections": null
}

TEST(Standin, RunningSecretNeedsEveryPiece) {
  Standin s;
  auto st = store::Open(s.data);
  ASSERT_TRUE(st) << st.error().message();
  auto secret = st->NewControllerSecret();
  ASSERT_TRUE(secret);
  // Has to be set before yaml() is called, because the configuration embeds the secret and the
  // core would otherwise run with the default one.
  s.secret = *secret;
  s.writeConfig(s.yaml(1, 2));
  std::string pidFile = st->Path(CorePidFile);

  // The secret is already stored at this point, so the pid file is the only piece on disk that is
  // missing.
  EXPECT_EQ(runningSecretOn(s.port, *st), "") << "no pid file";
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitHealthy());
  std::string pid = std::to_string(s.proc->Pid());
  struct Case {
    const char* name;
    std::string pidText;
    bool want;
  };
  // The second case is not a number, the third is a live process that is not the core, and the
  // last lies above the highest pid Linux hands out.
  for (const Case& c : {Case{"our core", pid + "\n", true}, Case{"garbage", "x1\n", false},
                        Case{"an unrelated process", std::to_string(::getpid()) + "\n", false},
                        Case{"a pid nobody has", "999999999\n", false}}) {
    s.t.put("data/" + std::string(CorePidFile), c.pidText);
    EXPECT_EQ(runningSecretOn(s.port, *st), c.want ? *secret : "") << c.name;
  }
  // The loop left the impossible pid in the file; the checks below need the right one again.
  s.t.put("data/" + std::string(CorePidFile), pid + "\n");
  // Another data directory's view of the same core.
  auto other = store::Open(s.t.mkdir("other"));
  ASSERT_TRUE(other);
  s.t.put("other/" + std::string(CorePidFile), pid + "\n");
  // This store now has a pid file naming a live core and a secret of its own, so the empty result
  // is not due to a missing file. The core simply runs on another data directory and with another
  // secret.
  ASSERT_TRUE(other->NewControllerSecret());
  EXPECT_EQ(runningSecretOn(s.port, *other), "");
  // Without the stored secret, or once the core is gone.
  ASSERT_TRUE(st->Remove("controller_secret"));
  EXPECT_EQ(runningSecretOn(s.port, *st), "");
  ASSERT_TRUE(st->Write("controller_secret", *secret + "\n"));
  // Putting the secret back restores the result, so its removal alone caused the empty one. The
  // newline in the file is not part of what is returned.
  EXPECT_EQ(runningSecretOn(s.port, *st), *secret);
  ASSERT_TRUE(s.proc->Stop());
  // The pid file still names the stopped process, so the file alone must not be believed.
  EXPECT_EQ(runningSecretOn(s.port, *st), "");
}

// As the real core: its controller port can be taken again at once after
// it stopped, while the connections it closed sit in TIME-WAIT, but a
// second core never shares the port with a running one.
TEST(Standin, ControllerPortIsRebindableAtOnceButNeverShared) {
  // Held by pointer so that the first core and its directory can be dropped before the next one
  // starts.
  auto a = std::make_unique<Standin>();
  const int port = a->port;
  a->writeConfig(a->yaml(testing::freePort(), testing::freePort()));
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(a->waitHealthy());
  // The stand-in closes each connection after one answer: TIME-WAIT on its side.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(a->client().Mode(Context::Background().WithTimeout(5s)));

  // Both instances use the same default secret, so only the pid of the listener can tell the rival
  // from the core already running.
  Standin rival(port);
  rival.writeConfig(rival.yaml(testing::freePort(), testing::freePort()));
  ASSERT_TRUE(rival.start());
  EXPECT_FALSE(rival.waitHealthy(1500ms)) << "a second core listens on a port in use";
  // The log proves that the rival tried to bind and was refused, rather than merely being slow to
  // start.
  EXPECT_NE(test::readText(rival.log).find("external controller listen error"), std::string::npos)
      << test::readText(rival.log);
  ASSERT_TRUE(rival.proc->Stop());

  ASSERT_TRUE(a->proc->Stop());
  a.reset();
  Standin next(port);
  next.writeConfig(next.yaml(testing::freePort(), testing::freePort()));
  // Started without any pause. On Linux, binding to a port with connections in TIME-WAIT fails
  // unless the socket allows address reuse.
  ASSERT_TRUE(next.start());
  auto r = next.waitHealthy();
  EXPECT_TRUE(r) << r.error().message() << "\n" << test::readText(next.log);
}

}  // namespace
}  // namespace zol::core
