// Broken files as an unlucky user meets them: damaged credentials and
// settings, and two data directories of one user sharing the RAM directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fixture.h"

namespace zol::e2e {
namespace {

const std::string kProfile =
    "proxies:\n"
    "  - {name: HK 01, type: ss, server: 127.0.0.1, port: 10001, cipher: aes-128-gcm, password: nodepass}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK 01]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

class MendingE2E : public Fixture {
 protected:
  std::vector<std::string> upDirs;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kProfile});
  }
  void TearDown() override {
    for (const auto& d : upDirs) zol({"down"}, d);
  }

  // The client with the data directory dir ("": the usual one).
  Outcome zol(const std::vector<std::string>& args, const std::string& dir = "", const std::string& in = "") {
    RunOpts o = opts;
    if (!dir.empty()) o.env["ZOL_DATA_DIR"] = dir;
    o.stdinData = in;
    return zolWith(o, args);
  }
  void login(const std::string& dir = "") {
    Outcome r = zol({"login", "--email", "u@example.com", "--password-stdin"}, dir, "pw\n");
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

TEST_F(MendingE2E, DamagedCredentialsAreNamedNotCalledLoggedOut) {
  ASSERT_NO_FATAL_FAILURE(login());
  writeFile(dataFile("credentials.enc"), "ZOLENC01 but cut short");
  const std::string problem = "stored credentials cannot be read (";
  const std::string hint = "); run zol-cli login";

  Outcome s = zol({"status"});
  ASSERT_EQ(s.code, 0) << s.err;
  size_t at = s.out.find("Logged in: " + problem);
  ASSERT_NE(at, std::string::npos) << s.out;
  EXPECT_NE(s.out.find(hint + "\n", at), std::string::npos) << s.out;

  // A command that needs the sign-in stops with the same words, as "not logged in".
  Outcome u = zol({"refresh"});
  EXPECT_EQ(u.code, 2);
  EXPECT_TRUE(u.err.starts_with("error: " + problem)) << u.err;
  EXPECT_TRUE(u.err.ends_with(hint + "\n")) << u.err;
}

TEST_F(MendingE2E, DamagedStateIsKeptAsideWithOneWarning) {
  ::mkdir(data().c_str(), 0700);
  writeFile(dataFile("state.json"), "{\"mode\": \"global\", \"proxy_set\": tr");
  Outcome s = zol({"status"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_TRUE(s.err.starts_with("warning: state.json is damaged (")) << s.err;
  EXPECT_TRUE(s.err.ends_with("); using defaults; the damaged copy is kept as state.json.bad\n")) << s.err;
  EXPECT_EQ(std::count(s.err.begin(), s.err.end(), '\n'), 1) << s.err;
  EXPECT_NE(s.out.find("Mode:      rule\n"), std::string::npos) << s.out;
  EXPECT_EQ(readFile(dataFile("state.json.bad")), "{\"mode\": \"global\", \"proxy_set\": tr");
  EXPECT_NE(readFile(dataFile("state.json")).find("\"proxy_set\": true"), std::string::npos);

  Outcome again = zol({"status"});
  EXPECT_EQ(again.err, "");
}

TEST_F(MendingE2E, AnotherDataDirectoryNeverTouchesTheRunningOnesRuntimeFile) {
  ASSERT_NO_FATAL_FAILURE(login());
  upDirs.push_back(data());
  ASSERT_NO_FATAL_FAILURE(startCore());
  const std::string runtime = coreConfig();
  ASSERT_TRUE(std::filesystem::exists(runtime)) << runtime;
  const std::string before = readFile(runtime);

  // Another data directory of the same user starts while the first one's
  // core holds the controller port: its start fails, and the first one's
  // configuration and secret stay as they were. So they do through its
  // down and logout.
  const std::string other = tmp.file("other");
  ASSERT_NO_FATAL_FAILURE(login(other));
  Outcome up = zol({"up", "--no-proxy"}, other);
  EXPECT_EQ(up.code, 1);
  EXPECT_NE(up.err.find("is held by another process"), std::string::npos) << up.err;
  EXPECT_EQ(readFile(runtime), before);
  EXPECT_EQ(zol({"down"}, other).code, 0);
  EXPECT_EQ(zol({"logout"}, other).code, 0);
  EXPECT_EQ(readFile(runtime), before);
  Outcome status = zol({"status", "--json"});
  EXPECT_NE(status.out.find("\"running\": true"), std::string::npos) << status.out;

  // Its own logout removes it.
  EXPECT_EQ(zol({"logout"}).code, 0);
  upDirs.clear();
  EXPECT_FALSE(std::filesystem::exists(runtime));
}

TEST_F(MendingE2E, ACoreStartedFromTheSharedFileOfEarlierVersionsIsStillFound) {
  if (!std::filesystem::exists("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  ASSERT_NO_FATAL_FAILURE(login());
  upDirs.push_back(data());
  ASSERT_NO_FATAL_FAILURE(startCore());
  const std::string config = readFile(coreConfig());
  ASSERT_EQ(zol({"down"}).code, 0);

  // As an earlier version left it: the configuration in the file every data
  // directory of the user shared, the core started from there, its pid
  // stored; then the client is upgraded.
  const std::string shared = "/dev/shm/zol-" + std::to_string(::geteuid()) + "/runtime.yaml";
  auto startOld = [&] {
    writeFile(shared, config);
    RunOpts o = opts;
    o.program = standinCore();
    pid_t core = spawn({"-d", data(), "-f", shared}, o, tmp.file("old-core.out"));
    writeFile(dataFile("mihomo.pid"), std::to_string(core) + "\n");
    return core;
  };
  auto running = [&] {
    Outcome status;
    for (int i = 0; i < 100; i++) {
      status = zol({"status", "--json"});
      if (status.out.find("\"running\": true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << status.out << status.err;
    return false;
  };
  auto stoppedBySigterm = [](pid_t core) {
    int ws = 0;
    return ::waitpid(core, &ws, 0) == core && (WIFEXITED(ws) || (WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM));
  };

  pid_t core = startOld();
  ASSERT_GT(core, 0);
  ASSERT_TRUE(running());
  ASSERT_EQ(coreConfig(), shared);

  // A change is hot-reloaded into it.
  clearCoreRequests();
  Outcome rule = zol({"rule", "add", "--type", "DOMAIN", "--payload", "old.example", "--target", "DIRECT"});
  EXPECT_EQ(rule.code, 0) << rule.err;
  int reloads = 0;
  for (const auto& r : coreRequests()) {
    if (r["method"] != "PUT" || r["path"] != "/configs") continue;
    reloads++;
    EXPECT_TRUE(r["auth"].get<bool>());
    EXPECT_EQ(r["status"], 204) << r.dump();
    EXPECT_NE(r["body"].get<std::string>().find("old.example"), std::string::npos);
  }
  EXPECT_EQ(reloads, 1);

  // down stops it and removes the shared file, which carries this
  // directory's secret.
  Outcome down = zol({"down"});
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(down.out, "Z-OL is down\n");
  EXPECT_TRUE(stoppedBySigterm(core));
  EXPECT_FALSE(std::filesystem::exists(shared));
  EXPECT_FALSE(std::filesystem::exists(dataFile("mihomo.pid")));

  // So does the next up, which replaces the secret the shared file carries,
  // and starts the core from this directory's own file.
  core = startOld();
  ASSERT_GT(core, 0);
  EXPECT_TRUE(running());
  ASSERT_NO_FATAL_FAILURE(startCore());
  EXPECT_TRUE(stoppedBySigterm(core));
  EXPECT_FALSE(std::filesystem::exists(shared));
  EXPECT_NE(coreConfig(), shared);
  EXPECT_TRUE(std::filesystem::exists(coreConfig())) << coreConfig();
}

}  // namespace
}  // namespace zol::e2e
