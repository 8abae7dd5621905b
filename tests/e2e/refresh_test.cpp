// The scheduled refresh: the daemon's, `refresh --if-due` and the proxy
// fallback, against the stand-in service (which counts the downloads) and
// the stand-in core. A failed refresh must leave the cached profile, the
// running configuration and the core exactly as they were.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"
#include "ports.h"
#include "store/store.h"

namespace zol::e2e {
namespace {

using nlohmann::json;

const std::string kEmail = "u@example.com";

std::string profile(bool withSG) {
  return std::string("proxies:\n") +
         "  - {name: HK 01, type: ss, server: 127.0.0.1, port: 10001, cipher: aes-128-gcm, password: nodepass}\n"
         "  - {name: JP 02, type: ss, server: 127.0.0.1, port: 10002, cipher: aes-128-gcm, password: nodepass}\n" +
         (withSG ? "  - {name: SG 03, type: ss, server: 127.0.0.1, port: 10003, cipher: aes-128-gcm, password: nodepass}\n"
                 : "") +
         "proxy-groups:\n"
         "  - {name: Proxy, type: select, proxies: [HK 01, JP 02" + (withSG ? ", SG 03" : "") + "]}\n"
         "rules:\n"
         "  - MATCH,Proxy\n";
}

class RefreshE2E : public Fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    opts.timeoutMs = 60000;
  }
  void addAccount(const std::string& url = "") {
    svc.addAccount({.email = kEmail, .password = "pw", .subscribeURL = url, .profile = profile(false)});
  }
  std::string subURL() const { return svc.subscribeURL(kEmail); }
  std::string subPath() const {
    std::string u = subURL();
    u = u.substr(u.find('/', u.find("://") + 3));
    return u.substr(0, u.find('?'));
  }
  std::string subToken() const { return subURL().substr(subURL().find("token=") + 6); }
  // The files a failed refresh must leave as they were.
  std::vector<std::string> keptFiles() const {
    return {readFile(dataFile("profile.enc")), readFile(dataFile("state.json")),
            readFile(store::Store{data(), {}, {}}.RuntimePath())};
  }
  json statusJSON() { return json::parse(zol({"status", "--json"}).out); }
  json meta() const { return json::parse(readFile(dataFile("profile_meta.json"))); }
  // The recorded download moved back by secs.
  void age(int64_t secs) {
    json m = meta();
    m["downloaded_at"] = m["downloaded_at"].get<int64_t>() - secs;
    if (m.contains("failed_at")) m["failed_at"] = m["failed_at"].get<int64_t>() - secs;
    writeFile(dataFile("profile_meta.json"), m.dump(2) + "\n");
  }
  void expectNoSecret(const std::string& text) {
    EXPECT_EQ(text.find(subURL()), std::string::npos);
    EXPECT_EQ(text.find(subToken()), std::string::npos);
  }
};

// The daemon on a 1 minute schedule, with a clock 20 times faster (a
// minute in 3 s, the backoff's 5 minutes in 15 s): not at start-up, then a refresh that hot-reloads a new
// node list keeping the node and the custom rule, then a failure that
// changes nothing and backs off.
TEST_F(RefreshE2E, DaemonRefreshesOnScheduleAndBacksOffWithoutLosingAnything) {
  addAccount();
  login();
  ASSERT_EQ(zol({"rule", "add", "--type", "DOMAIN", "--payload", "kept.example", "--target", "DIRECT"}).code, 0);
  opts.env["ZOL_TEST_CLOCK"] = std::to_string(::time(nullptr)) + ":20";
  coreMayRun = true;
  const std::string out = tmp.file("daemon.out");
  pid_t pid = spawnZol({"daemon", "--no-proxy", "--refresh-every", "1m", "--node", "JP 02"}, out);
  ASSERT_TRUE(waitForText(out, "daemon running (core pid")) << readFile(out);
  EXPECT_EQ(svc.count(subPath()), 1u);
  EXPECT_EQ(readFile(out).find("refreshed"), std::string::npos) << readFile(out);
  const pid_t core = corePid();

  svc.setProfile(kEmail, profile(true));
  ASSERT_TRUE(waitForText(out, "refreshed: 3 nodes\n", 30000)) << readFile(out);
  // Before the next attempt (3 s later): make it fail.
  const std::vector<std::string> kept = keptFiles();
  svc.addOverride({.method = "GET", .path = subPath(), .status = 500, .body = "down"});
  EXPECT_EQ(svc.count(subPath()), 2u);

  json st = statusJSON();
  EXPECT_EQ(st["node"], "JP 02");
  EXPECT_EQ(st["profile"]["refreshEvery"], 60);
  EXPECT_EQ(st["profile"]["refreshSource"], "flag");
  Outcome nodes = zol({"node", "list"});
  EXPECT_NE(nodes.out.find("SG 03"), std::string::npos) << nodes.out;
  EXPECT_NE(kept[2].find("kept.example"), std::string::npos);

  ASSERT_TRUE(waitForText(out, "warning: refresh failed: subscription download failed: [500]", 30000))
      << readFile(out);
  EXPECT_EQ(keptFiles(), kept);
  EXPECT_EQ(corePid(), core);
  EXPECT_EQ(::kill(core, 0), 0);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the daemon stopped:\n" << readFile(out);
  json m = meta();
  EXPECT_EQ(m["failures"], 1);
  st = statusJSON();
  EXPECT_EQ(st["profile"]["nextRefreshAt"], m["failed_at"].get<int64_t>() + 300);
  EXPECT_NE(st["profile"]["lastError"].get<std::string>().find("HTTP 500"), std::string::npos) << st.dump();
  Outcome text = zol({"status"});
  EXPECT_NE(text.out.find("\nProfile:   updated "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(", refresh failing since "), std::string::npos) << text.out;
  // Two more intervals pass without an attempt: the next one waits for the backoff.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  EXPECT_EQ(svc.count(subPath()), 3u);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
  expectNoSecret(readFile(out) + printed);
}

// A refresh that fails while the core runs: an error answer, a profile that
// fails inspection, a reload the core refuses. Each leaves the files byte for
// byte and the core as they were.
TEST_F(RefreshE2E, AFailedRefreshKeepsTheCacheTheConfigurationAndTheCore) {
  addAccount();
  login();
  ASSERT_NO_FATAL_FAILURE(startCore({"--node", "JP 02"}));
  const pid_t core = corePid();
  const std::vector<std::string> kept = keptFiles();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string errPart;
  } cases[] = {
      {"an error answer",
       [&] { svc.addOverride({.method = "GET", .path = subPath(), .times = 1, .status = 503, .body = "busy"}); },
       "subscription download failed: [503]"},
      {"a profile that fails inspection", [&] { svc.setProfile(kEmail, "# proxies\nproxies: 5\n"); },
       "(cached profile kept)"},
      {"a reload the core refuses",
       [&] {
         svc.setProfile(kEmail, profile(true));
         switches({{"refuseReload", true}});
       },
       "(refresh reverted)"},
  };
  for (const auto& c : cases) {
    c.setup();
    Outcome r = zol({"refresh"});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(keptFiles(), kept) << c.name;
    EXPECT_EQ(corePid(), core) << c.name;
    EXPECT_EQ(statusJSON()["running"], true) << c.name;
  }
  EXPECT_EQ(meta()["failures"], 3);
  // Once the core takes it again, the refresh goes through and the record clears.
  switches(json::object());
  Outcome ok = zol({"refresh"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "Subscription refreshed and reloaded: 3 nodes\n");
  EXPECT_FALSE(meta().contains("failures"));
  EXPECT_EQ(statusJSON()["node"], "JP 02");
}

// `refresh --if-due` for cron and timers: where the schedule comes from,
// before and after it is due, the backoff, no schedule, and the checks of
// --refresh-every.
TEST_F(RefreshE2E, RefreshIfDueFollowsTheScheduleAndTheBackoff) {
  addAccount();
  svc.setProfile(kEmail, profile(false),
                 {{"profile-update-interval", "6"}, {"subscription-userinfo", "upload=1; download=2; total=10; expire="}});
  login();
  Outcome none = zol({"refresh", "--if-due"});
  EXPECT_EQ(none.out, "no schedule: nothing to do (set one with --refresh-every on up or daemon)\n");
  ASSERT_EQ(zol({"refresh"}).code, 0);
  json p = statusJSON()["profile"];
  EXPECT_EQ(p["refreshEvery"], 6 * 3600);
  EXPECT_EQ(p["refreshSource"], "subscription");
  EXPECT_EQ(p["nextRefreshAt"], p["updatedAt"].get<int64_t>() + 6 * 3600);
  EXPECT_EQ(p["userinfo"], json::parse(R"({"upload":1,"download":2,"total":10,"expire":null})"));
  EXPECT_EQ(p["lastError"], nullptr);

  ASSERT_NO_FATAL_FAILURE(startCore({"--refresh-every", "2h"}));
  EXPECT_EQ(statusJSON()["profile"]["refreshSource"], "flag");
  const size_t downloads = svc.count(subPath());
  Outcome early = zol({"refresh", "--if-due"});
  EXPECT_EQ(early.code, 0);
  EXPECT_TRUE(early.out == "not due: next refresh in 2h\n" || early.out == "not due: next refresh in 1h59m\n")
      << early.out;
  EXPECT_EQ(svc.count(subPath()), downloads);

  age(3 * 3600);
  Outcome due = zol({"refresh", "--if-due"});
  EXPECT_EQ(due.code, 0) << due.err;
  EXPECT_EQ(due.out, "Subscription refreshed and reloaded: 2 nodes\n");
  EXPECT_EQ(svc.count(subPath()), downloads + 1);
  EXPECT_EQ(zol({"refresh", "--if-due"}).out.rfind("not due: ", 0), 0u);

  // A failing refresh is retried after the backoff, not at the next run.
  svc.addOverride({.method = "GET", .path = subPath(), .status = 500, .body = "down"});
  age(3 * 3600);
  Outcome failed = zol({"refresh", "--if-due"});
  EXPECT_EQ(failed.code, 1);
  Outcome waiting = zol({"refresh", "--if-due"});
  EXPECT_EQ(waiting.code, 0);
  EXPECT_TRUE(waiting.out == "not due: next refresh in 5m\n" || waiting.out == "not due: next refresh in 4m\n")
      << waiting.out;
  EXPECT_EQ(svc.count(subPath()), downloads + 2);
  age(301);
  EXPECT_EQ(zol({"refresh", "--if-due"}).code, 1);
  EXPECT_EQ(meta()["failures"], 2);
  EXPECT_EQ(svc.count(subPath()), downloads + 3);

  // The flag's checks: nothing saved when refused.
  const std::string state = readFile(dataFile("state.json"));
  Outcome shortOne = zol({"up", "--no-proxy", "--refresh-every", "30s"});
  EXPECT_EQ(shortOne.code, 1);
  EXPECT_EQ(errLines(shortOne), "error: --refresh-every \"30s\" is too short: the minimum is 1m\n");
  Outcome garbage = zol({"up", "--no-proxy", "--refresh-every", "soon"});
  EXPECT_EQ(garbage.code, 1);
  EXPECT_NE(garbage.err.find("invalid --refresh-every \"soon\""), std::string::npos) << garbage.err;
  EXPECT_EQ(readFile(dataFile("state.json")), state);

  svc.clearOverrides();
  ASSERT_NO_FATAL_FAILURE(startCore({"--refresh-every", "off"}));
  EXPECT_EQ(zol({"refresh", "--if-due"}).out.rfind("no schedule: ", 0), 0u);
  p = statusJSON()["profile"];
  EXPECT_EQ(p["refreshEvery"], nullptr);
  EXPECT_EQ(p["nextRefreshAt"], nullptr);
  EXPECT_EQ(p["refreshSource"], nullptr);
  EXPECT_NE(zol({"status"}).out.find(", no schedule\n"), std::string::npos);
  expectNoSecret(printed);
}

// A subscription host that refuses direct connections but is reachable
// through the running core's mixed port: the refresh goes through the
// proxy, https end to end (CONNECT); an error answer of the host is not
// retried there, and without our core there is no proxy to try.
TEST_F(RefreshE2E, ANetworkFailureIsTriedAgainThroughTheCoresMixedPort) {
  std::atomic<bool> blocked{false};
  standin::Gate gate([&](int) { return blocked.load(); }, svc.port());
  const std::string gateAddr = "127.0.0.1:" + std::to_string(gate.port());
  addAccount(gate.base() + "/sub/sproxy0001?token=proxy-sub-token-77");
  login();
  switches({{"mixedProxy", true}, {"connectMap", {{gateAddr, "127.0.0.1:" + std::to_string(svc.port())}}}});
  ASSERT_NO_FATAL_FAILURE(startCore());
  auto connects = [&] {
    int n = 0;
    for (const auto& r : coreRequests()) n += r["method"] == "CONNECT" && r["target"] == gateAddr;
    return n;
  };
  EXPECT_EQ(connects(), 0);

  blocked = true;
  Outcome r = zol({"refresh"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Subscription refreshed and reloaded: 2 nodes (downloaded through the proxy)\n");
  EXPECT_EQ(connects(), 1);

  blocked = false;
  svc.addOverride({.method = "GET", .path = subPath(), .times = 1, .status = 404, .body = "gone"});
  Outcome answer = zol({"refresh"});
  EXPECT_EQ(answer.code, 1);
  EXPECT_NE(answer.err.find("subscription download failed: [404]"), std::string::npos) << answer.err;
  EXPECT_EQ(connects(), 1);

  ASSERT_EQ(zol({"down"}).code, 0);
  blocked = true;
  Outcome alone = zol({"refresh"});
  EXPECT_EQ(alone.code, 1);
  EXPECT_NE(alone.err.find("subscription download failed: network error: "), std::string::npos) << alone.err;
  EXPECT_EQ(alone.err.find("through the proxy"), std::string::npos) << alone.err;
  expectNoSecret(printed);
}

// Another local user's listener on the mixed port while our core runs
// without one there: the download that failed on the network is not sent
// to it (it would see the subscription's path and token, and choose the
// answer); the refresh fails as it does without a core.
TEST_F(RefreshE2E, AStrangerOnTheMixedPortNeverSeesTheRequest) {
  std::atomic<bool> blocked{false};
  standin::Gate gate([&](int) { return blocked.load(); }, svc.port());
  addAccount(gate.base() + "/sub/stranger01?token=stranger-sub-token-5");
  login();
  ASSERT_NO_FATAL_FAILURE(startCore());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(kMixedPort)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the mixed port is taken";
  ASSERT_EQ(::listen(fd, 8), 0);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread stranger([&] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          accepted++;
          ::close(c);
        }
      }
    }
  });
  blocked = true;
  Outcome r = zol({"refresh"});
  stop = true;
  stranger.join();
  ::close(fd);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.err.find("subscription download failed: network error: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("through the proxy"), std::string::npos) << r.err;
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_EQ(statusJSON()["running"], true);
}

// What lies under a record's name before a refresh with the core running:
// a FIFO nobody writes, a link to a device, a file larger than any record.
// Each is refused at once, naming it, before anything is downloaded or
// changed.
TEST_F(RefreshE2E, OddRecordsAreRefusedBeforeAnythingChanges) {
  addAccount();
  login();
  ASSERT_NO_FATAL_FAILURE(startCore());
  opts.timeoutMs = 20000;  // a read that blocks shows as a timeout
  const pid_t core = corePid();
  const std::string meta = dataFile("profile_meta.json"), profile = dataFile("profile.enc");
  const std::string savedMeta = readFile(meta), savedProfile = readFile(profile);
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> plant;
    std::string errPart;
  } cases[] = {
      {"a FIFO", meta, [&] { ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0); }, "is not a regular file"},
      {"a link to /dev/zero", profile, [&] { ASSERT_EQ(::symlink("/dev/zero", profile.c_str()), 0); },
       "is a symbolic link out of the data directory"},
      {"a sparse file of 1 GiB", meta,
       [&] {
         writeFile(meta, "{}");
         ASSERT_EQ(::truncate(meta.c_str(), off_t(1) << 30), 0);
       },
       "is larger than"},
  };
  const std::string state = readFile(dataFile("state.json"));
  const std::string runtime = readFile(store::Store{data(), {}, {}}.RuntimePath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(c.path.c_str());
    c.plant();
    const size_t downloads = svc.count(subPath());
    auto t0 = std::chrono::steady_clock::now();
    Outcome r = zol({"refresh"});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
    EXPECT_EQ(svc.count(subPath()), downloads);
    struct stat sb;
    EXPECT_EQ(::lstat(c.path.c_str(), &sb), 0) << "the odd file is left where it was";
    ::unlink(c.path.c_str());
    EXPECT_EQ(readFile(dataFile("state.json")), state);
    EXPECT_EQ(readFile(store::Store{data(), {}, {}}.RuntimePath()), runtime);
    EXPECT_EQ(corePid(), core);
    writeFile(meta, savedMeta);
    writeFile(profile, savedProfile);
  }
  Outcome ok = zol({"refresh"});
  EXPECT_EQ(ok.code, 0) << ok.err;
}

// SIGTERM while the scheduled refresh waits on a host that took the
// connection and does not answer: the daemon ends within 3 s, the refresh
// cancelled, nothing recorded as failed.
TEST_F(RefreshE2E, ASignalEndsTheDaemonMidRefreshWithinThreeSeconds) {
  addAccount();
  login();
  opts.env["ZOL_TEST_CLOCK"] = std::to_string(::time(nullptr)) + ":20";
  coreMayRun = true;
  const std::string out = tmp.file("daemon.out");
  pid_t pid = spawnZol({"daemon", "--no-proxy", "--refresh-every", "1m"}, out);
  ASSERT_TRUE(waitForText(out, "daemon running (core pid")) << readFile(out);
  const pid_t core = corePid();
  const std::string cached = readFile(dataFile("profile.enc"));
  svc.addOverride({.method = "GET", .path = subPath(), .status = 200, .body = profile(true), .delayMs = 12000});
  // The scheduled attempt is a minute of the test clock (3 s) away.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (svc.count(subPath()) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(svc.count(subPath()), 2u) << readFile(out);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
  EXPECT_NE(readFile(out).find("received terminated, shutting down\n"), std::string::npos) << readFile(out);
  EXPECT_EQ(readFile(out).find("refresh failed"), std::string::npos) << readFile(out);
  EXPECT_FALSE(meta().contains("failures"));
  EXPECT_EQ(readFile(dataFile("profile.enc")), cached);
  EXPECT_NE(::kill(core, 0), 0) << "the core outlived its daemon";
}

// The same while the start's own download waits on such a host: the daemon
// ends within 3 s, cleanly, and leaves no core behind.
TEST_F(RefreshE2E, ASignalEndsTheDaemonMidStartWithinThreeSeconds) {
  addAccount();
  login();
  coreMayRun = true;
  svc.addOverride({.method = "GET", .path = subPath(), .times = 1, .status = 200, .body = profile(true),
                   .delayMs = 12000});
  const std::string out = tmp.file("daemon.out");
  pid_t pid = spawnZol({"daemon", "--no-proxy"}, out);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (svc.count(subPath()) < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(svc.count(subPath()), 1u) << readFile(out);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
  EXPECT_NE(readFile(out).find("received terminated, shutting down\n"), std::string::npos) << readFile(out);
  EXPECT_EQ(corePid(), 0);
  EXPECT_EQ(zol({"status", "--json"}).out.find("\"running\": true"), std::string::npos);
}

// The wall clock stepped back (a router booted in the past and corrected,
// or the reverse) while the recorded download lies later than it: the
// daemon keeps refreshing on its interval instead of waiting for the clock
// to pass the record, and `refresh --if-due` finds the refresh due.
TEST_F(RefreshE2E, TheScheduleGoesOnWhenTheClockStepsBack) {
  addAccount();
  login();
  const std::string shift = tmp.file("clock-shift");
  writeFile(shift, "0\n");
  opts.env["ZOL_TEST_CLOCK"] = std::to_string(::time(nullptr)) + ":20";
  opts.env["ZOL_TEST_CLOCK_SHIFT"] = shift;
  coreMayRun = true;
  const std::string out = tmp.file("daemon.out");
  pid_t pid = spawnZol({"daemon", "--no-proxy", "--refresh-every", "1m"}, out);
  ASSERT_TRUE(waitForText(out, "daemon running (core pid")) << readFile(out);
  ASSERT_TRUE(waitForText(out, "refreshed: 2 nodes\n", 20000)) << readFile(out);
  const size_t before = svc.count(subPath());
  writeFile(shift, "-86400\n");  // a day back
  svc.setProfile(kEmail, profile(true));
  ASSERT_TRUE(waitForText(out, "refreshed: 3 nodes\n", 20000)) << "the schedule froze:\n" << readFile(out);
  EXPECT_GT(svc.count(subPath()), before);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);

  // The record a month ahead of the clock: due now, not in 30 days.
  json m = meta();
  m["downloaded_at"] = int64_t(::time(nullptr)) + 30 * 86400;
  writeFile(dataFile("profile_meta.json"), m.dump(2) + "\n");
  writeFile(shift, "0\n");
  opts.env.erase("ZOL_TEST_CLOCK");
  Outcome due = zol({"refresh", "--if-due"});
  EXPECT_EQ(due.code, 0) << due.err;
  EXPECT_EQ(due.out.rfind("Subscription refreshed", 0), 0u) << due.out;
}

}  // namespace
}  // namespace zol::e2e
